#pragma once
// The TLS library, loaded at run time: the entry points verified TLS needs,
// looked up by name once per process.

#include <string>
#include <vector>

namespace qv::remote {

struct OpenSslLibrary {
  using Method = const void*;
  void* (*TLS_client_method)() = nullptr;
  void* (*SSL_CTX_new)(const void* method) = nullptr;
  void (*SSL_CTX_free)(void* context) = nullptr;
  int (*SSL_CTX_set_default_verify_paths)(void* context) = nullptr;
  int (*SSL_CTX_load_verify_locations)(void* context, const char* file, const char* directory) = nullptr;
  void (*SSL_CTX_set_verify)(void* context, int mode, void* callback) = nullptr;
  long (*SSL_CTX_ctrl)(void* context, int command, long larg, void* parg) = nullptr;
  void* (*SSL_new)(void* context) = nullptr;
  void (*SSL_free)(void* connection) = nullptr;
  int (*SSL_set_fd)(void* connection, int fd) = nullptr;
  int (*SSL_set1_host)(void* connection, const char* host) = nullptr;
  long (*SSL_ctrl)(void* connection, int command, long larg, void* parg) = nullptr;
  int (*SSL_connect)(void* connection) = nullptr;
  int (*SSL_read)(void* connection, void* destination, int count) = nullptr;
  int (*SSL_write)(void* connection, const void* bytes, int count) = nullptr;
  int (*SSL_shutdown)(void* connection) = nullptr;
  long (*SSL_get_verify_result)(const void* connection) = nullptr;
  const char* (*X509_verify_cert_error_string)(long result) = nullptr;
  const char* (*SSL_get_version)(const void* connection) = nullptr;

  // True when all of the entries were found in one library.
  bool usable = false;
  // The paths tried, in order, for the failure text.
  std::vector<std::string> search_paths;

  // The process-wide table, loaded on first use under a one-time initialisation.
  static const OpenSslLibrary& get();
  // Opens the first of `paths` that opens and looks every entry up in it and
  // in the libraries it depends on; unusable when none opens or one entry is
  // missing. The handle stays open for the life of the process.
  static OpenSslLibrary load(const std::vector<std::string>& paths);
  // Where this platform keeps libssl, newest major version first.
  static std::vector<std::string> default_paths();
};

}  // namespace qv::remote
