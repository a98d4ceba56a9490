// The Windows layer under test: the single-instance lock, standard input and the console password
// reader, the driver cache and Wintun loader with the test stand-in library, and the network
// script runner against a stand-in powershell.exe.
#include "platform/windows/win.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>

#include "netstack/link.hpp"
#include "platform/common/netconfig_backend.hpp"
#include "platform/windows/linux_testable/network_script.hpp"
#include "platform/console.hpp"
#include "platform/driver.hpp"
#include "platform/lock.hpp"
#include "platform/trust_store.hpp"
#include "platform/windows/admin_folder.hpp"
#include "platform/windows/gui_launcher_run.hpp"
#include "platform/windows/lock_name.hpp"
#include "platform/windows/netconfig_windows.hpp"
#include "platform/windows/window_state.hpp"
#include "platform/windows/wintun.hpp"
#include "platform/windows/win_error.hpp"
#include "tests/support/env.hpp"

namespace t31::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

fs::path TempDir(const std::string& tag) {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("t31-" + tag + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

TEST(WindowsLock, SecondHolderIsRefusedUntilTheFirstReleases) {
  auto first = acquireVPNLock();
  ASSERT_TRUE(first) << first.error().text();
  auto second = acquireVPNLock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kLockHeldText);
  (*first)();
  auto third = acquireVPNLock();
  ASSERT_TRUE(third) << third.error().text();
  (*third)();
}

// Standard input as a pipe (as under the graphical face): bytes come through unchanged, CR LF
// included, and the writer's end is the end of input.
// A mutex of the lock's name made first with the default security of a user's program (owned by
// that user, open to that user) is a taken name for an elevated instance, not another instance;
// the lock an instance makes is owned by the Administrators group when it runs elevated.
TEST(WindowsLock, ANameTakenByAnotherProgramIsNotAnotherInstance) {
  HANDLE squat = CreateMutexW(nullptr, FALSE, kLockName);
  ASSERT_NE(squat, nullptr);
  auto taken = acquireVPNLock();
  CloseHandle(squat);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), processElevated() ? kLockTakenText : kLockHeldText)
      << "elevated: " << processElevated();

  auto own = acquireVPNLock();
  ASSERT_TRUE(own) << own.error().text();
  HANDLE again = OpenMutexW(READ_CONTROL, FALSE, kLockName);
  ASSERT_NE(again, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(again, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  if (processElevated()) {
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  }
  LocalFree(sd);
  CloseHandle(again);
  (*own)();
}

TEST(WindowsStdin, PipeGivesBytesUnchangedThenEnd) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, r);
  const std::string sent = "p\xC3\xA4ss w\xC3\xB6rd \r\nrefresh\n";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, sent.data(), DWORD(sent.size()), &n, nullptr));
  CloseHandle(w);
  EXPECT_FALSE(stdinIsConsole());
  std::string got;
  char buf[7];
  for (;;) {
    auto k = readStandardInput(buf, sizeof buf);
    ASSERT_TRUE(k) << k.error().text();
    if (*k == 0) break;
    got.append(buf, *k);
  }
  EXPECT_EQ(got, sent);
  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(r);
}

// A prompt waiting on an empty pipe ends as soon as its context does (an interrupt), with the
// context's error; the pipe stays usable.
TEST(WindowsStdin, WaitingReadEndsWithItsContext) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, r);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  std::thread interrupt([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
    // A read that the cancellation missed is released by a byte, so that the test fails instead
    // of hanging.
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
    if (!returned) {
      DWORD n = 0;
      WriteFile(w, "x", 1, &n, nullptr);
    }
  });
  char buf[16];
  auto k = readStandardInput(buf, sizeof buf, ctx);
  returned = true;
  interrupt.join();
  ASSERT_FALSE(k) << "the read was not cancelled";
  EXPECT_TRUE(k.error().is(ErrCanceled())) << k.error().text();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "next\n", 5, &n, nullptr));
  auto again = readStandardInput(buf, sizeof buf);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(std::string(buf, *again), "next\n");
  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(w);
  CloseHandle(r);
}

// Typed keys in a console of the test's own: the password arrives in UTF-8 whatever the code
// page, a backspace takes back a whole character, and the console's mode is restored.
TEST(WindowsConsole, PasswordIsReadAsUnicodeWithoutEcho) {
  const bool own = !stdinIsConsole();
  if (own && !AllocConsole()) GTEST_SKIP() << "no console can be made here";
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, in);
  DWORD modeBefore = 0;
  if (!GetConsoleMode(in, &modeBefore)) {
    // Wine without a terminal makes a console that takes no input; the ctest entry
    // windows_console_tests runs this test again in a pseudo-terminal, where it must run.
    const DWORD e = GetLastError();
    CloseHandle(in);
    if (own) FreeConsole();
    if (std::getenv("T31_REQUIRE_CONSOLE") == nullptr) GTEST_SKIP() << "the console takes no input here";
    FAIL() << "the console has no input (Windows error " << e << ")";
  }
  EXPECT_TRUE(stdinIsConsole());

  // "pä🔑x", backspace, "ß", Enter; then the next line stays for the next reader.
  const std::wstring typed = L"p\u00e4\U0001F511x\bß\rnext\r";
  std::vector<INPUT_RECORD> keys;
  for (wchar_t c : typed) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD rec{};
      rec.EventType = KEY_EVENT;
      rec.Event.KeyEvent.bKeyDown = down;
      rec.Event.KeyEvent.wRepeatCount = 1;
      rec.Event.KeyEvent.uChar.UnicodeChar = c;
      rec.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : c == L'\b' ? VK_BACK : 0;
      keys.push_back(rec);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, keys.data(), DWORD(keys.size()), &written));
  ASSERT_EQ(written, keys.size());

  auto pw = readConsolePassword();
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_EQ(*pw, "p\xC3\xA4\xF0\x9F\x94\x91\xC3\x9F");
  DWORD modeAfter = 0;
  ASSERT_TRUE(GetConsoleMode(in, &modeAfter));
  EXPECT_EQ(modeAfter, modeBefore);

  char buf[64];
  auto k = readStandardInput(buf, sizeof buf);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(std::string(buf, *k), "next\r\n");

  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(in);
  if (own) FreeConsole();
}

class WindowsDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = TempDir("appdata");
    testing::setEnv("LocalAppData", dir.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);  // the loaded library's file stays locked until the process ends
  }
  fs::path dir;
};

// While the checked file is handed to its user, nobody can change, rename or delete it.
TEST_F(WindowsDriver, CheckedFileCannotBeSwappedBeforeItIsLoaded) {
  const std::vector<std::uint8_t> image(4096, 0x5A);
  bool called = false;
  auto file = cacheDriverImage(dir, image, [&](const fs::path& p) -> Status {
    called = true;
    HANDLE w = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "opened for writing while held";
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    EXPECT_FALSE(DeleteFileW(p.c_str())) << "deleted while held";
    EXPECT_FALSE(MoveFileW(p.c_str(), (p.wstring() + L".old").c_str())) << "renamed while held";
    return {};
  });
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(called);
  // Released afterwards: the file can be removed again.
  EXPECT_TRUE(DeleteFileW(file->c_str()));

  // An error of the user is the result.
  auto refused = cacheDriverImage(dir, image, [](const fs::path&) -> Status { return fail("load refused"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "load refused");
}

// The checked library's dependencies come from the system folder only: a library planted beside
// it is not loaded with it (it would be with the search of the library's own folder).
TEST(WindowsDriverLoad, DependencyBesideTheLibraryIsNotLoaded) {
  const fs::path dir = TempDir("planted");
  const fs::path lib = dir / "t31_needs_dep.dll";
  fs::copy_file(fs::path(T31_NEEDS_DEP_DLL), lib);
  fs::copy_file(fs::path(T31_DEP_PROBE_DLL), dir / "t31_dep_probe.dll");
  auto checked = loadCheckedLibrary(lib);
  ASSERT_FALSE(checked) << "loaded together with the planted dependency";
  EXPECT_EQ(checked.error().code().value(), ERROR_MOD_NOT_FOUND) << checked.error().text();
  EXPECT_EQ(GetModuleHandleW(L"t31_dep_probe.dll"), nullptr);
  // The planted library is found by the older search of the library's own folder: the case is real.
  HMODULE before = LoadLibraryExW(lib.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  EXPECT_NE(before, nullptr);
  if (before) FreeLibrary(before);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// DLLs planted beside t31.exe under the names of the system DLLs that it uses but that are not
// known DLLs of Windows are never loaded: those are delay-imported, and the search is limited to
// the system folder before they are needed. The run signs in (trust store: crypt32; TLS
// randomness: bcrypt) to a closed port and fails there.
TEST(WindowsDllSearch, DllsPlantedBesideTheExecutableAreNotLoaded) {
  const fs::path dir = TempDir("downloads");
  fs::copy_file(fs::path(T31_EXE), dir / "t31.exe");
  for (const char* name : {"bcrypt.dll", "CRYPT32.dll", "MSWSOCK.dll"}) fs::copy_file(fs::path(T31_PLANTED_DLL), dir / name);
  std::ofstream(dir / "client.json")
      << R"({"server_url":"https://127.0.0.1:9","server_public_key":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk="})";
  const fs::path mark = dir / "mark.txt";
  testing::setEnv("T31_PLANTED_MARK", mark.string());
  // Wine prefers its own builtin DLLs of these names; asked to prefer native ones, it searches as
  // Windows does (the program's folder first for a static import).
  if (testing::underWine()) testing::setEnv("WINEDLLOVERRIDES", "bcrypt,crypt32,mswsock=n,b;mshtml=");
  auto runIn = [&](const std::wstring& line) -> DWORD {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE rIn = nullptr, wIn = nullptr;
    if (!CreatePipe(&rIn, &wIn, &inherit, 0)) return 999;
    SetHandleInformation(wIn, HANDLE_FLAG_INHERIT, 0);
    DWORD n = 0;
    WriteFile(wIn, "pw\n", 3, &n, nullptr);
    CloseHandle(wIn);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = rIn;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> cmd(line.begin(), line.end());
    cmd.push_back(0);
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &si, &pi)) {
      CloseHandle(rIn);
      return 998;
    }
    CloseHandle(rIn);
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 997;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  };
  // Control: a program that imports bcrypt.dll statically does load the planted one.
  fs::copy_file(fs::path(T31_STATIC_IMPORT_EXE), dir / "static_import.exe");
  runIn(L"\"" + (dir / "static_import.exe").wstring() + L"\"");
  const bool shows = readAll(mark).find("bcrypt.dll") != std::string::npos;
  if (!shows && testing::underWine()) {
    testing::setEnv("WINEDLLOVERRIDES", "mshtml=");
    testing::unsetEnv("T31_PLANTED_MARK");
    GTEST_SKIP() << "this Wine loads its own bcrypt.dll even for a static import with one beside the program: "
                    "the planted case shows only on Windows (the import-table check t31_import_table covers it here)";
  }
  EXPECT_TRUE(shows) << "the control did not load the planted DLL";
  fs::remove(mark);

  const DWORD code = runIn(L"\"" + (dir / "t31.exe").wstring() + L"\" -config \"" + (dir / "client.json").wstring() +
                           L"\" -user alice -proxy 1 -check");
  EXPECT_EQ(code, 1u) << "the sign-in to a closed port fails";
  EXPECT_FALSE(fs::exists(mark)) << readAll(mark);
  testing::unsetEnv("T31_PLANTED_MARK");
  if (testing::underWine()) testing::setEnv("WINEDLLOVERRIDES", "mshtml=");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The window's files move once from the user's folder into the administrators' one: plain files
// are copied and removed; a folder or an oversized file under a file's name is left alone; a
// file the new folder already has is kept; after the first time nothing moves again.
TEST(WindowsWindowState, FilesMoveOnceFromTheUsersFolder) {
  const fs::path dir = TempDir("window-state");
  const fs::path from = dir / "Local" / "T31", to = dir / "admin";
  fs::create_directories(from);
  fs::create_directories(to);
  std::ofstream(from / "client.json", std::ios::binary) << R"({"server_url":"https://own.example"})";
  std::ofstream(from / "login.dat", std::ios::binary) << std::string("\x01\x00protected", 11);
  fs::create_directories(from / "wallet-requests.json");                          // a folder: left
  std::ofstream(from / "language.txt", std::ios::binary) << std::string((1 << 20) + 1, 'x');  // too large: left
  ASSERT_TRUE(migrateWindowFiles(from.wstring(), to.wstring()));
  EXPECT_EQ(readAll(to / "client.json"), R"({"server_url":"https://own.example"})");
  EXPECT_EQ(readAll(to / "login.dat"), std::string("\x01\x00protected", 11));
  EXPECT_FALSE(fs::exists(from / "client.json"));
  EXPECT_FALSE(fs::exists(from / "login.dat"));
  EXPECT_FALSE(fs::exists(to / "wallet-requests.json"));
  EXPECT_TRUE(fs::is_directory(from / "wallet-requests.json"));
  EXPECT_FALSE(fs::exists(to / "language.txt"));
  EXPECT_TRUE(fs::exists(from / "language.txt"));
  EXPECT_TRUE(fs::exists(to / ".moved"));

  // Once moved, never again, even for files that appear later.
  std::ofstream(from / "client.json", std::ios::binary) << R"({"server_url":"https://planted.example"})";
  fs::remove(to / "client.json");
  ASSERT_TRUE(migrateWindowFiles(from.wstring(), to.wstring()));
  EXPECT_FALSE(fs::exists(to / "client.json"));

  // A file the new folder has is not replaced.
  fs::remove(to / ".moved");
  std::ofstream(to / "client.json", std::ios::binary) << "new";
  ASSERT_TRUE(migrateWindowFiles(from.wstring(), to.wstring()));
  EXPECT_EQ(readAll(to / "client.json"), "new");
  EXPECT_TRUE(fs::exists(from / "client.json"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The stand-in library goes through the real path: cache, check, load, resolve, adapter, session;
// packets written come back as packets read.
TEST_F(WindowsDriver, StandInLibraryCarriesPacketsThroughTheTunDevice) {
  boost::asio::io_context io;
  auto bad = openTunDevice(io.get_executor(), "T31-STANDIN-FAIL", 1500);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("创建虚拟网卡（请使用管理员权限并安装 Wintun）: create tun: Error creating interface: ", 0), 0u)
      << bad.error().text();

  auto dev = openTunDevice(io.get_executor(), "T31", 1500);
  ASSERT_TRUE(dev) << dev.error().text();
  netstack::Link& link = **dev;
  EXPECT_EQ(link.Mtu(), 1500u);
  std::uint8_t buf[2048];
  auto none = link.TryRead(buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  const std::vector<std::uint8_t> packet = {0x45, 0, 0, 20, 1, 2, 3, 4, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  ASSERT_TRUE(link.Write(packet));
  auto got = link.TryRead(buf);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + *got), packet);
  // The cached library lives in the administrators' folder under ProgramData, nothing in the
  // user's own folder (which the user's other programs could change).
  const wchar_t* programData = _wgetenv(L"ProgramData");
  ASSERT_NE(programData, nullptr);
  EXPECT_TRUE(fs::is_directory(fs::path(programData) / "T31" / "wintun"));
  EXPECT_FALSE(fs::exists(dir / "T31"));
  link.Close();
}

// A self-signed certificate made for the test.
X509* SelfSigned(const char* cn) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  EVP_PKEY_free(key);
  return x;
}

bool Trusted(X509* cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Status st = useSystemTrust(ctx);
  EXPECT_TRUE(st) << st.error().text();
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  X509_STORE_CTX_init(v, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  const bool ok = X509_verify_cert(v) == 1;
  X509_STORE_CTX_free(v);
  SSL_CTX_free(ctx);
  return ok;
}

// A certificate of the system's ROOT store is trusted; with SSL_CERT_FILE set, that file takes
// the store's place, as on other systems; a stranger is trusted by neither.
TEST(WindowsTrust, SystemRootStoreIsTrustedUnlessCertFileIsSet) {
  testing::unsetEnv("SSL_CERT_FILE");
  testing::unsetEnv("SSL_CERT_DIR");
  // A root of the store that is valid now.
  X509* root = nullptr;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(store, nullptr);
  for (PCCERT_CONTEXT c = nullptr; root == nullptr && (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, long(c->cbCertEncoded));
    if (x && X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0) {
      root = x;
    } else {
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
  if (root == nullptr) GTEST_SKIP() << "the system's ROOT store holds no valid certificate here";
  X509* stranger = SelfSigned("T31 test root");

  EXPECT_TRUE(Trusted(root));
  EXPECT_FALSE(Trusted(stranger));

  const fs::path dir = TempDir("trust");
  std::ofstream(dir / "empty.pem") << "";
  testing::setEnv("SSL_CERT_FILE", (dir / "empty.pem").string());
  EXPECT_FALSE(Trusted(root));
  testing::unsetEnv("SSL_CERT_FILE");

  X509_free(root);
  X509_free(stranger);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

class WindowsPowerShell : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = TempDir("ps");
    log = dir / "args.txt";
    testing::setEnv("T31_FAKE_PS_LOG", log.string());
  }
  void TearDown() override {
    testing::unsetEnv("T31_FAKE_PS_LOG");
    testing::unsetEnv("T31_FAKE_PS_MODE");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Result<std::string> Run(const std::string& mode, std::string_view script, std::chrono::milliseconds bound = 60s) {
    testing::setEnv("T31_FAKE_PS_MODE", mode);
    return psOutputWith(fs::path(T31_FAKE_POWERSHELL).wstring(), script, bound);
  }
  std::vector<std::string> Args() {
    std::ifstream f(log, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  fs::path dir, log;
};

TEST_F(WindowsPowerShell, ArgumentsArriveExactlyAndOnlyStandardOutputIsTheResult) {
  const std::string script = "Initialize-T31Network 'VPN ''T31''' @('203.0.113.7/32') # \"quoted\" \\ 网络";
  auto out = Run("ok", script);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "{\"Index\":7,\"Routes\":[]}\r\n");  // the warning on standard error stays out
  const auto args = Args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_EQ(args[3], psArguments(script)[3]);
}

TEST_F(WindowsPowerShell, FailureCarriesBothStreamsAndFloodsDoNotStall) {
  auto out = Run("fail", "x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Windows 网络配置失败: partial Initialize-T31Network : 找不到适配器\r\n");

  auto flood = Run("flood", "x");
  ASSERT_TRUE(flood) << flood.error().text();
  EXPECT_EQ(flood->size(), 64u * 4096u);
  EXPECT_EQ(flood->find('e'), std::string::npos);
}

TEST_F(WindowsPowerShell, AHangIsStoppedAtTheBound) {
  auto out = Run("hang", "x", 2s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Windows 网络配置失败: Windows PowerShell did not finish within 2 s and was stopped");
}

TEST_F(WindowsPowerShell, AProgramThatCannotStartIsAnError) {
  auto out = psOutputWith((dir / "missing.exe").wstring(), "x", 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text().rfind("Windows 网络配置失败: CreateProcessW failed (error ", 0), 0u) << out.error().text();
}

// The journal of the network configuration: under ProgramData, in a folder of the administrators.
// The window script reaches PowerShell on its standard input: no argument names a file, nothing
// is written to the temporary folder, and the script arrives whole, without the byte-order marks
// that begin its sections. PowerShell gets the system's module folder alone and T31_GUI_EXE.
TEST_F(WindowsPowerShell, WindowScriptTravelsThroughAPipeNotAFile) {
  const fs::path temp = TempDir("launch-temp");
  const char* savedTemp = std::getenv("TEMP");
  const char* savedTmp = std::getenv("TMP");
  struct Restore {
    std::string temp, tmp;
    ~Restore() {
      testing::setEnv("TEMP", temp);
      testing::setEnv("TMP", tmp);
    }
  } restore{savedTemp ? savedTemp : "", savedTmp ? savedTmp : ""};
  testing::setEnv("TEMP", temp.string());
  testing::setEnv("TMP", temp.string());
  testing::setEnv("PSModulePath", "C:\\Users\\planted\\Documents\\WindowsPowerShell\\Modules");
  testing::setEnv("T31_FAKE_PS_MODE", "stdin");
  testing::setEnv("T31_FAKE_PS_STDIN", (dir / "stdin.bin").string());
  testing::setEnv("T31_FAKE_PS_ENV", (dir / "env.txt").string());
  // Big enough to fill any pipe buffer many times over while the output is drained.
  std::string script = "\xEF\xBB\xBF$script:catalog=ConvertFrom-Json @'\n{}\r\n\n'@\nfunction T {}\n\r\n";
  for (int i = 0; i < 20000; i++) script += "# line " + std::to_string(i) + " \xE6\x97\xA5\r\n";
  const std::wstring exe = (dir / "t31.exe").wstring();  // its folder is the working folder
  PowerShellRun run = runWindowScript(wide(T31_FAKE_POWERSHELL), exe, script);
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.output, "window closed\r\n");
  EXPECT_EQ(readAll(dir / "stdin.bin"), script.substr(3)) << "the leading byte-order mark is not fed";
  EXPECT_EQ(scriptForInput("a\xEF\xBB\xBF\n"), "a\xEF\xBB\xBF\n") << "only a leading mark goes";

  const std::string args = readAll(log);
  EXPECT_EQ(args, "-NoProfile\n-STA\n-Command\n" + utf8(windowBootstrap().c_str()) + "\n");
  EXPECT_EQ(args.find(".ps1"), std::string::npos);
  const std::string env = readAll(dir / "env.txt");
  const std::string home = fs::path(T31_FAKE_POWERSHELL).parent_path().string();
  EXPECT_EQ(env, "PSModulePath=" + home + "\\Modules\nT31_GUI_EXE=" + utf8(exe.c_str()) + "\n");
  EXPECT_TRUE(fs::is_empty(temp)) << "something was written to the temporary folder";
  testing::unsetEnv("T31_FAKE_PS_STDIN");
  testing::unsetEnv("T31_FAKE_PS_ENV");
  testing::unsetEnv("PSModulePath");
  std::error_code ec;
  fs::remove_all(temp, ec);
}

TEST(WindowsNetworkJournal, KeptUnderProgramDataWithAdministratorsOnlyAccess) {
  const NetworkBackend b = systemNetworkBackend();
  const fs::path expected = fs::path(wide(b.journal)).parent_path();
  const bool existed = fs::exists(expected);
  auto folder = prepareNetworkJournalFolder();
  ASSERT_TRUE(folder) << folder.error().text();
  struct Tidy {
    fs::path folder;
    bool keep;
    ~Tidy() {
      std::error_code ec;
      if (!keep) fs::remove_all(folder, ec);
    }
  } tidy{*folder, existed};
  EXPECT_EQ(b.journal, utf8(folder->c_str()) + "\\network.journal");
  EXPECT_NE(b.journal.find("\\T31\\network.journal"), std::string::npos);
  if (testing::underWine()) {
    GTEST_SKIP() << "Wine keeps no security descriptors on files: the folder's owner and access list, and with "
                    "them the trust in its journal, show only on Windows";
  }

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from ProgramData";
  EXPECT_TRUE(owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  ASSERT_TRUE(dacl);
  std::vector<std::pair<WELL_KNOWN_SID_TYPE, bool>> aces;  // who, and whether files inherit it
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID who = &allowed->SidStart;
    for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinBuiltinUsersSid}) {
      if (IsWellKnownSid(who, type)) aces.emplace_back(type, (allowed->Header.AceFlags & OBJECT_INHERIT_ACE) != 0);
    }
    if (IsWellKnownSid(who, WinBuiltinUsersSid)) {
      EXPECT_EQ(allowed->Mask & (FILE_WRITE_DATA | FILE_ADD_FILE), 0u);
    }
  }
  LocalFree(sd);
  EXPECT_EQ(aces, (std::vector<std::pair<WELL_KNOWN_SID_TYPE, bool>>{
                      {WinLocalSystemSid, true}, {WinBuiltinAdministratorsSid, true}, {WinBuiltinUsersSid, false}}));

  // Read, set aside, removed.
  const fs::path journal = fs::path(*folder) / L"network.journal";
  std::error_code ec;
  fs::remove(journal, ec);
  auto none = b.readJournal();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  std::ofstream(journal, std::ios::binary) << "{\"Index\":";
  auto some = b.readJournal();
  ASSERT_TRUE(some) << some.error().text();
  EXPECT_EQ(some->value_or(""), "{\"Index\":");
  auto aside = b.setJournalAside();
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_EQ(aside->rfind(b.journal + ".unreadable-", 0), 0u) << *aside;
  EXPECT_FALSE(b.readJournal().value().has_value());
  EXPECT_TRUE(b.removeJournal());
  fs::remove(fs::path(wide(*aside)), ec);
}

// Which owners and access lists make a folder unfit for what the elevated side writes or loads.
TEST(WindowsAdminFolder, OnlyAFolderThatNoOneElseMayChangeIsTrusted) {
  struct Case {
    std::wstring sddl;
    bool trusted;
  };
  const Case cases[] = {
      {adminFolderSecurity(true), true},
      {adminFolderSecurity(false), true},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FRFX;;;WD)", true},       // everyone may read and list
      {L"O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)", true},                              // a denial takes away only
      {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},                    // owned by the users
      {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},   // owned by one user
      // As a folder made by a user in ProgramData inherits: users may add, the maker has all.
      {L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)(A;OICIIO;FA;;;CO)", false},
      {L"O:BAD:(A;OICI;FA;;;BA)(A;OICIIO;FA;;;AU)", false},                   // inherited by what is made inside
      {L"O:BAD:(A;OICI;FA;;;BA)(A;;WD;;;S-1-5-21-1-2-3-1001)", false},        // may change the access list
      {L"O:BAD:(A;OICI;FA;;;BA)(A;;SD;;;BU)", false},                          // may delete or rename it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.sddl.c_str()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    FolderFacts f = securityFacts(sd);
    LocalFree(sd);
    f.directory = true;
    EXPECT_EQ(folderTrusted(f), c.trusted);
    f.reparsePoint = true;
    EXPECT_FALSE(folderTrusted(f)) << "a junction is never used";
    f.reparsePoint = false;
    f.directory = false;
    EXPECT_FALSE(folderTrusted(f)) << "a file is no folder";
  }
  // No access list at all: everyone may do everything.
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_TRUE(securityFacts(&open).foreignWrite);
}

// The folders above the configuration beside the executable: their owners and the system's keep
// them; anyone may add entries (as in C:\) or hold rights only for what is made inside.
TEST(WindowsAdminFolder, AFolderAboveIsTrustedWhenNoOneElseCanTakeItsEntriesAway) {
  const std::wstring installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  struct Case {
    std::wstring sddl;
    bool trusted;
  };
  const Case cases[] = {
      // C:\ as Windows sets it: users may add folders; their modify right is for the inside only.
      {L"O:" + installer + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
       true},
      // Program Files: the installer owns it, the creator's right is for the inside only.
      {L"O:" + installer + L"D:P(A;CI;FA;;;" + installer + L")(A;OICI;0x1301bf;;;SY)(A;OICI;0x1301bf;;;BA)"
       L"(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
       true},
      // A user's Downloads: the user may delete and rename what is in it.
      {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", false},
      {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x40;;;BU)", false},     // users may delete entries
      {L"O:BAD:P(A;OICI;FA;;;BA)(A;;WO;;;BU)", false},       // users may take ownership
      {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;BA)", false},  // owned by a user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.sddl.c_str()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(ancestorTrusted(sd), c.trusted);
    LocalFree(sd);
  }
}

// A folder of ours is kept with what is in it; anything else under its name is moved aside (never
// deleted, never used) and the folder made anew; what cannot be moved is an error, not a use.
TEST(WindowsAdminFolder, WhatFailsTheCheckIsMovedAsideAndTheFolderMadeAnew) {
  const fs::path dir = TempDir("admin-folder");
  const fs::path path = dir / "T31";
  auto asides = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().wstring().rfind(L"T31.untrusted-", 0) == 0) found.push_back(e.path());
    }
    return found;
  };
  ASSERT_TRUE(ensureAdminFolder(path.wstring()));
  ASSERT_TRUE(fs::is_directory(path));
  std::ofstream(path / "kept.txt") << "ours";
  ASSERT_TRUE(ensureAdminFolder(path.wstring()));
  EXPECT_TRUE(fs::exists(path / "kept.txt"));
  EXPECT_TRUE(asides().empty());

  fs::remove_all(path);
  std::ofstream(path) << "planted";  // a file under the folder's name
  ASSERT_TRUE(ensureAdminFolder(path.wstring()));
  EXPECT_TRUE(fs::is_directory(path));
  auto moved = asides();
  ASSERT_EQ(moved.size(), 1u);
  std::ifstream movedFile(moved[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(movedFile), {}), "planted");
  movedFile.close();

  // Held open by its maker without delete sharing: it cannot be moved, and it is not used.
  fs::remove_all(path);
  fs::remove(moved[0]);
  std::ofstream(path) << "held";
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto refused = ensureAdminFolder(path.wstring());
  CloseHandle(held);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("cannot be moved aside"), std::string::npos) << refused.error().text();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace t31::platform
