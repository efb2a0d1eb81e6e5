/* Ordinary integer code for the cross-check: loops, branches, calls,
   memory access of every width, bit tricks, atomics and a switch. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

struct node {
  struct node *next;
  int key;
  short tag;
  signed char flag;
  u64 weight;
};

extern int external(int);
volatile int counter;
static int table[64];
int (*hook)(int, int);

int sum(const int *a, int n) {
  int s = 0;
  for (int i = 0; i < n; i++) s += a[i] * 3 + (a[i] >> 2);
  return s == 7 ? external(s) : s;
}

u32 checksum(const u8 *p, unsigned long n) {
  u32 h = 0x811c9dc5u;
  /* The test reads n before the decrement, so n of 0 skips the loop and returns the starting
     value. */
  while (n--) {
    h ^= *p++;
    h *= 0x01000193u;
  }
  return h;
}

int find(struct node *n, int key) {
  for (; n; n = n->next)
    if (n->key == key) return n->tag + n->flag;
  return -1;
}

u64 mix(u64 a, u64 b, int s) {
  a ^= b << (s & 31);
  a = (a >> 7) | (a << 57);
  /* The cast to u32 drops the upper half of b before the 64-bit multiply. */
  a += (u64)(u32)b * 0x9e3779b97f4a7c15ull;
  /* Setting bit 0 keeps the divisor nonzero: b of 0 divides by 1. */
  return a / (b | 1) + a % 13;
}

long long divide(long long a, long long b) { return b ? a / b : 0; }
int idivide(int a, int b) { return b ? a / b + a % b : 0; }

int bits(u32 x, u64 y) {
  /* The count builtins are undefined for zero, hence the | 1; x of 0 gives clz 31. */
  return __builtin_ctz(x | 1) + __builtin_clz(x | 1) + __builtin_ctzll(y | 1) + (int)__builtin_bswap32(x) +
         (int)(__builtin_bswap64(y) >> 40);
}

int classify(int c) {
  switch (c) {
    case 0: return 11;
    case 1: return external(3);
    case 2: return 17;
    case 3: return counter;
    case 4: return c * 9;
    case 5: return -c;
    case 6: return ~c;
    case 7: return c << 3;
    default: return 0;
  }
}

short widen(signed char a, u8 b, short c, u16 d) { return (short)(a * b + c - d); }

int minmax(int a, int b, int c) {
  int lo = a < b ? a : b;
  int hi = a > c ? a : c;
  /* For (3, 3, 5), lo is 3 and hi is 5, giving 3 * 1 + 1 + 0 = 4. */
  return lo * (hi != 0) + (a == b) + (b >= c);
}

void fill(int *p, int n, int v) {
  for (int i = 0; i < n; i++) p[i] = v;
}

void copy(struct node *dst, const struct node *src) { *dst = *src; }

void clear(char *p) {
  for (int i = 0; i < 256; i++) p[i] = 0;
}

int lookup(unsigned i) { return table[i & 63] + counter; }

int call_hook(int a) { return hook ? hook(a, a + 1) : external(a); }

int atomic_bump(int *p) {
  __atomic_fetch_add(p, 1, __ATOMIC_SEQ_CST);
  int expected = 5;
  /* The swap happens only if the increment gave 5. Starting from 4, memory goes 5, 9, 3 and the
     result is 9; starting from 7, it goes 8, 3 and the result is 8. */
  __atomic_compare_exchange_n(p, &expected, 9, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return __atomic_exchange_n(p, 3, __ATOMIC_SEQ_CST);
}

/* Masking the second count matters for r of 0: 32 becomes 0, so the result is x | x instead of an
   undefined shift by 32. */
u32 rotl(u32 x, int r) { return (x << (r & 31)) | (x >> ((32 - r) & 31)); }

int strlen_(const char *s) {
  const char *p = s;
  while (*p) p++;
  return (int)(p - s);
}

int big_frame(int x) {
  volatile int buf[300];
  for (int i = 0; i < 300; i++) buf[i] = x + i;
  /* The mask gives an index from 0 to 255 even for negative x, inside the 300 elements. */
  return buf[x & 255] + buf[299];
}

u64 mul_wide(u64 a, u32 b) { return (a * b) >> 32; }
