/* Floating-point code for the cross-check: scalar arithmetic, conversions,
   comparisons and a small vectorisable loop. */
double poly(double x, int k) { return x * k + 1.5 - x / 3.0; }

/* When either input is NaN the comparison is false, so the second arm runs. */
float mixf(float a, float b) { return a > b ? a - b : b * 2.0f + a; }

/* C conversion drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. */
int to_int(double d) { return (int)d; }
long long to_ll(float f) { return (long long)f; }
double from_int(int i) { return (double)i * 0.5; }
float from_ll(long long v) { return (float)v; }

double dot(const double *a, const double *b, int n) {
  double s = 0;
  for (int i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

void scale(float *p, int n, float k) {
  for (int i = 0; i < n; i++) p[i] *= k;
}

void addv(int *a, const int *b, int n) {
  for (int i = 0; i < n; i++) a[i] += b[i];
}

int less(double a, double b) { return a < b; }
/* Negative zero is not below zero, so it comes back with its sign still set. */
double fabs_(double x) { return x < 0 ? -x : x; }
double neg(double x) { return -x; }
double sqrt_(double x) { return __builtin_sqrt(x); }
/* A NaN in either argument makes the test false and returns b. */
double maxd(double a, double b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }
