// A stand-in device-identifier DLL.  Its behaviour comes from the
// environment at each call:
//   ORVID_STUB_A1_RESULT   what "a1" returns (default 0)
//   ORVID_STUB_B_FAILURES  how many "b" calls fail (return 1) before the
//                          first success (default 0)
//   ORVID_STUB_ID          the id "b" writes (default "stub-orvid-id-0001")
//   ORVID_STUB_LOG         a file that gets one line per call with its
//                          arguments
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void LogCall(const char* text) {
  const char* path = std::getenv("ORVID_STUB_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", text);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

#ifndef ORVID_STUB_NO_A1
__attribute__((visibility("default"))) int a1(const char* app_key, int number, const char* s1,
                                              const char* params, const char* s2, bool flag) {
  char line[512];
  std::snprintf(line, sizeof(line), "a1 %s %d [%s] [%s] [%s] %d", app_key ? app_key : "(null)",
                number, s1 ? s1 : "(null)", params ? params : "(null)", s2 ? s2 : "(null)",
                flag ? 1 : 0);
  LogCall(line);
  return EnvInt("ORVID_STUB_A1_RESULT", 0);
}
#endif

#ifndef ORVID_STUB_NO_B
static int g_b_calls = 0;

__attribute__((visibility("default"))) int b(const char* app_key, char* buffer, int size) {
  char line[256];
  std::snprintf(line, sizeof(line), "b %s %d", app_key ? app_key : "(null)", size);
  LogCall(line);
  if (g_b_calls++ < EnvInt("ORVID_STUB_B_FAILURES", 0)) return 1;
  const char* id = std::getenv("ORVID_STUB_ID");
  if (!id || !*id) id = "stub-orvid-id-0001";
  std::snprintf(buffer, static_cast<size_t>(size), "%s", id);
  return 0;
}
#endif

}  // extern "C"
