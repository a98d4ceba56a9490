// A library with a dependency that is no system library (t31_dep_probe.dll).
extern "C" __declspec(dllimport) int t31DepProbe();
extern "C" __declspec(dllexport) int t31NeedsDep() { return t31DepProbe(); }
