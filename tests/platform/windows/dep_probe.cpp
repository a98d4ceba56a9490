// A library that stands for a dependency planted beside a library the elevated side loads.
extern "C" __declspec(dllexport) int t31DepProbe() { return 31; }
