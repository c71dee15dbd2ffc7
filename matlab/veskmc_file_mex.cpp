#include "mex.h"

void mexFunction(int /*nlhs*/, mxArray* /*plhs*/[], int /*nrhs*/, const mxArray* /*prhs*/[]) {
  mexErrMsgTxt("not available yet");
}
