#include "keelmaw/analysis/fixture.hpp"
