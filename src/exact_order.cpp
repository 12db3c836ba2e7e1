// The exported vector products (see exact_order.h).
#include "exact_order.h"

extern "C" {

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double* a, const double* b) { return dot3(a, b); }

}  // extern "C"
