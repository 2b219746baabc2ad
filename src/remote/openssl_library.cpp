/*
 * Opens libssl at run time and fills a table of function pointers, so the program starts without
 * the library and learns from usable whether TLS can be had. get() runs load() once over
 * default_paths(); load() takes the first path that opens and resolves the entries through find().
 * Callers must check usable before calling through the table, since a failed load leaves null
 * pointers in it.
 */
#include "remote/openssl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::remote {

namespace {

template <class F>
bool find(void* handle, const char* name, F& slot) {
  // dlsym on a handle searches the library and then the libraries it depends on.
  void* symbol = dlsym(handle, name);
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

}  // namespace

std::vector<std::string> OpenSslLibrary::default_paths() {
#if defined(__APPLE__)
  return {"/opt/homebrew/opt/openssl@3/lib/libssl.3.dylib", "/usr/local/opt/openssl@3/lib/libssl.3.dylib",
          "/opt/homebrew/opt/openssl@1.1/lib/libssl.1.1.dylib", "/usr/local/opt/openssl@1.1/lib/libssl.1.1.dylib"};
#else
  // Bare names leave the choice of directory to the dynamic loader's search.
  return {"libssl.so.3", "libssl.so.1.1"};
#endif
}

OpenSslLibrary OpenSslLibrary::load(const std::vector<std::string>& paths) {
  OpenSslLibrary library;
  library.search_paths = paths;
  void* handle = nullptr;
  for (const auto& path : paths) {
    // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call, and
    // RTLD_LOCAL keeps its symbols out of other libraries' lookups.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) return library;
  // The &= below does not short-circuit: a missing name leaves its slot null and the remaining
  // lookups still run.
  bool all = true;
  all &= find(handle, "TLS_client_method", library.TLS_client_method);
  all &= find(handle, "SSL_CTX_new", library.SSL_CTX_new);
  all &= find(handle, "SSL_CTX_free", library.SSL_CTX_free);
  all &= find(handle, "SSL_CTX_set_default_verify_paths", library.SSL_CTX_set_default_verify_paths);
  all &= find(handle, "SSL_CTX_load_verify_locations", library.SSL_CTX_load_verify_locations);
  all &= find(handle, "SSL_CTX_set_verify", library.SSL_CTX_set_verify);
  all &= find(handle, "SSL_CTX_ctrl", library.SSL_CTX_ctrl);
  all &= find(handle, "SSL_new", library.SSL_new);
  all &= find(handle, "SSL_free", library.SSL_free);
  all &= find(handle, "SSL_set_fd", library.SSL_set_fd);
  all &= find(handle, "SSL_set1_host", library.SSL_set1_host);
  all &= find(handle, "SSL_ctrl", library.SSL_ctrl);
  all &= find(handle, "SSL_connect", library.SSL_connect);
  all &= find(handle, "SSL_read", library.SSL_read);
  all &= find(handle, "SSL_write", library.SSL_write);
  all &= find(handle, "SSL_shutdown", library.SSL_shutdown);
  all &= find(handle, "SSL_get_verify_result", library.SSL_get_verify_result);
  all &= find(handle, "X509_verify_cert_error_string", library.X509_verify_cert_error_string);
  all &= find(handle, "SSL_get_version", library.SSL_get_version);
  library.usable = all;
  return library;
}

const OpenSslLibrary& OpenSslLibrary::get() {
  static std::once_flag once;
  static OpenSslLibrary library;
  // Concurrent first callers wait here until the table is filled.
  std::call_once(once, [] { library = load(default_paths()); });
  return library;
}

}  // namespace qv::remote
