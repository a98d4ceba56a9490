#pragma once
// What the process does before anything else, so that nothing the unelevated user controls decides
// what an elevated run loads.

namespace t31::platform {

// Windows: DLLs are looked up in the system folder only (SetDefaultDllDirectories; the folder of
// the executable, the current folder and PATH no longer count), which the delay-imported system
// DLLs (bcrypt, crypt32, mswsock) then obey; and the variables through which the user's
// environment would make OpenSSL load a configuration, providers or engines are removed.
// Linux: nothing.
void hardenProcessStart();

}  // namespace t31::platform
