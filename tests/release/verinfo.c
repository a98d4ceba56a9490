/* Prints the version information of a Windows executable as Windows reads it, one
 * "Name=value" line per string (UTF-8), then "FileVersion#=a.b.c.d" from the fixed part and
 * "Manifest=yes|no" for resource 1 of type RT_MANIFEST. Usage: verinfo.exe FILE.exe */
#include <windows.h>
#include <stdio.h>

/* Loads a file's version resource into one heap buffer and queries it for a fixed list of strings
   and for the numeric version. The pointers VerQueryValueW returns lie inside that buffer, so it
   must outlive their last use. Manifest and icon are looked up separately, through a module
   handle. Exit status is 2 for wrong usage and 1 when the version information cannot be read. */
static void print_utf8(const wchar_t* w) {
  char buf[1024];
  /* Length -1 converts the terminating null too, so buf ends up a complete C string; text needing
     more than 1024 bytes makes the call return 0 and prints as "?". */
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, NULL, NULL);
  fputs(n > 0 ? buf : "?", stdout);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) { fputs("usage: verinfo FILE.exe\n", stderr); return 2; }
  DWORD ignored = 0, size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) { fprintf(stderr, "no version information (error %lu)\n", GetLastError()); return 1; }
  void* data = malloc(size);
  if (!data || !GetFileVersionInfoW(argv[1], 0, size, data)) { fputs("cannot read it\n", stderr); return 1; }
  static const wchar_t* names[] = {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                                   L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    wchar_t path[128];
    swprintf(path, 128, L"\\StringFileInfo\\040904b0\\%ls", names[i]);
    wchar_t* value = NULL;
    UINT len = 0;
    print_utf8(names[i]);
    fputs("=", stdout);
    /* A string absent from this language block still prints its name with nothing after "=". */
    if (VerQueryValueW(data, path, (void**)&value, &len) && len > 0) print_utf8(value);
    fputs("\n", stdout);
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT flen = 0;
  /* Each 32-bit half holds two numbers: 0x00010002 in dwFileVersionMS prints as "1.2". */
  if (VerQueryValueW(data, L"\\", (void**)&fixed, &flen) && flen >= sizeof *fixed)
    printf("FileVersion#=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  /* Mapped as data, the file runs no code. */
  HMODULE m = LoadLibraryExW(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  printf("Manifest=%s\n", m && FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) ? "yes" : "no");
  printf("Icon=%s\n", m && FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) ? "yes" : "no");
  return 0;
}
