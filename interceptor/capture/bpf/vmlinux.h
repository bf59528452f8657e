// capture.bpf.c still includes the kernel's types under this name; once it includes
// kernel_types.h itself, this file goes.
#include "interceptor/capture/bpf/kernel_types.h"
