/*
 * Sends HTTP requests through libcurl and streams the reply to callbacks, following redirects
 * itself so that it can decide at each hop where a request may go. Client::send checks the
 * request, then runs one fresh curl handle per hop; on_header collects a reply head and decides
 * whether to follow, and on_write passes the body on unless that redirect is followed. State for
 * one hop lives in Hop, while connections, DNS entries and TLS sessions live in a Share that
 * copies of a client hold together. An exception from a caller's callback is kept and rethrown
 * once curl has returned.
 */
#include "base/https.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include "base/text.h"

namespace zorvela::https {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Carriage return and line feed are refused because either would end the line and let a value add
// headers of its own. Tab is allowed, and the unsigned loop variable lets bytes from 0x80 up pass
// instead of comparing as negative.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// Two URLs share an origin when all three parts match. resolve lower-cases scheme and host and
// fills in the default port, so an https URL that spells out port 443 equals one that leaves it
// out.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The absolute form of a URL (relative ones resolved against base) and its origin.
std::optional<std::pair<std::string, Origin>> resolve(const std::string& url, const std::string& base = {}) {
  UrlHandle u;
  if (!base.empty() && curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Schemes unknown to curl are accepted here so that callers can refuse them as a scheme that is
  // not allowed rather than as a malformed URL.
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  Origin o{text::lower(u.part(CURLUPART_SCHEME)), text::lower(u.part(CURLUPART_HOST)),
           u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  return std::make_pair(u.part(CURLUPART_URL), o);
}

// The connection pool and TLS sessions that copies of a client share.
struct Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // curl hands this pointer back to lock and unlock, so a Share has to stay at one address for
    // as long as sh exists.
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh); }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

// What the curl callbacks and the send loop know about one hop. on_header sets follow, status and
// redirect_to, and the loop reads them once the transfer ends.
struct Hop {
  CURL* curl = nullptr;
  // Decided at the end of the reply head.
  bool follow = false;
  bool head_delivered = false;
  long status = 0;
  Headers headers;
  std::string redirect_to;
  // Origin of the first URL, not of the current hop, so a chain of redirects is held to where it
  // began.
  Origin origin;
  std::string url;
  const std::function<void(const ResponseHead&)>* on_head = nullptr;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
  // Holds an exception thrown under on_write, because it must not unwind through curl's C frames.
  std::exception_ptr error;
  std::FILE* upload = nullptr;
  bool redirect_refused_scheme = false;
  bool any_origin = false;

  // Called before each chunk and again after the transfer; the flag lets just the first call
  // through. A reply without a body gets its head from the later call.
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    ResponseHead head;
    head.status = status;
    head.headers = headers;
    for (const auto& [k, v] : headers)
      if (k == "content-length") {
        try {
          head.content_length = std::stoull(v);
        } catch (...) {
        }
      }
    (*on_head)(head);
  }
};

// curl calls this once per header line. A status line starts a new head, a blank line ends it, and
// lines between are stored with lower-case names, which the lookups for location and
// content-length rely on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // One transfer can bring several heads, such as a 100 before the 200, so what the earlier one
  // left is dropped.
  if (line.starts_with("HTTP/")) {
    hop->headers.clear();
    hop->follow = false;
    hop->redirect_to.clear();
    return size * count;
  }
  if (!line.empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      hop->headers.emplace_back(text::lower(line.substr(0, colon)),
                                std::string(text::py_strip(line.substr(colon + 1))));
    return size * count;
  }
  // End of one head.
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &hop->status);
  if (hop->status >= 100 && hop->status < 200) return size * count;
  const long s = hop->status;
  if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
    // Only the first Location counts. If it cannot be resolved, or leads to another origin without
    // any_origin, follow stays false and the redirect itself is delivered as the reply.
    for (const auto& [k, v] : hop->headers)
      if (k == "location") {
        auto target = resolve(v, hop->url);
        if (!target) break;
        const auto& scheme = target->second.scheme;
        if (scheme != "https" && !(hop->any_origin && scheme == "http")) {
          hop->redirect_refused_scheme = true;
          hop->follow = true;  // ends in an error below, never delivered
        } else if (hop->any_origin || target->second == hop->origin) {
          hop->follow = true;
          hop->redirect_to = target->first;
        }
        break;
      }
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->follow) return size * count;  // body of a redirect we follow
  try {
    hop->deliver_head();
    (*hop->on_chunk)(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    hop->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = std::fread(buffer, 1, size * count, hop->upload);
  // fread gives 0 both at the end and on failure; without the ferror test a failed read would look
  // like the end of the file.
  if (n == 0 && std::ferror(hop->upload)) return CURL_READFUNC_ABORT;
  return n;
}

ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT: return ErrorKind::build;
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::https_only;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrorKind::body;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::redirects;
    default: return ErrorKind::other;
  }
}

// Chain verification replaced by one test: the leaf's DER digest is the pin.
int verify_pinned_leaf(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf, EVP_sha256(), md, &n) != 1) return 0;
  static const char* hex = "0123456789abcdef";
  std::string text;
  // Two digits a byte, high half first: 0xa7 becomes "a7". The comparison is by exact text, so the
  // pin has to be 64 lower-case hex digits.
  for (unsigned int i = 0; i < n; ++i) {
    text += hex[md[i] >> 4];
    text += hex[md[i] & 15];
  }
  if (text == *pin) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// curl runs this after its own TLS setup and before the handshake, so the callback set here takes
// the place of the usual chain check. The pin string behind arg has to outlive the transfer.
CURLcode pin_context(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_leaf, arg);
  return CURLE_OK;
}

// Owns a curl handle and its header list. curl does not copy the list, so it has to live until the
// transfer is over.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  ~Easy() {
    curl_slist_free_all(list);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

struct Client::Shared {
  ClientOptions options;
  Share share;
};

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  global_init();
  shared_->options = std::move(options);
}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
const ClientOptions& Client::options() const { return shared_->options; }

// Blocks until the final reply has been delivered: on_head once, then on_chunk for each piece of
// body. Each pass of the loop is one hop; method, url and with_body carry over and change at
// redirects.
void Client::send(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
                  const std::function<void(std::string_view)>& on_chunk) const {
  const ClientOptions& opt = shared_->options;
  for (const auto& [name, value] : request.headers)
    if (!valid_header_name(name) || !valid_header_value(value))
      throw Error(ErrorKind::build, "invalid request header " + name);
  auto first = resolve(request.url);
  if (!first) throw Error(ErrorKind::build, "invalid URL: " + request.url);
  if (first->second.scheme != "https" && !(opt.allow_plain_http && first->second.scheme == "http"))
    throw Error(ErrorKind::https_only, "URL scheme is not allowed: " + first->second.scheme);
  const Origin origin = first->second;
  std::string url = first->first;
  std::string method = request.method;
  // POST, PUT and PATCH count as having a body even when it is empty, so they go out with an
  // explicit zero length.
  bool with_body =
      !request.body_file.empty() || !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  const auto start = std::chrono::steady_clock::now();
  // Only a view: the text has to stay in place while a transfer runs, because the blob below is
  // passed with CURL_BLOB_NOCOPY.
  std::string_view roots = opt.trust_pem.empty() ? builtin_roots() : std::string_view(opt.trust_pem);
  if (opt.trust_file.empty() && roots.empty() && opt.pinned_leaf_sha256.empty() && first->second.scheme == "https")
    throw Error(ErrorKind::connect, "no trusted root certificates are built in");

  for (int redirects = 0;; ++redirects) {
    Easy easy;
    if (!easy.h) throw Error(ErrorKind::build, "cannot create the HTTP client");
    CURL* curl = easy.h;
    Hop hop;
    hop.curl = curl;
    hop.origin = origin;
    hop.any_origin = opt.redirects_any_origin;
    hop.url = url;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share.sh);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     opt.allow_plain_http || opt.redirects_any_origin ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // With a pin, the certificate's digest settles who the server is, so its host name is not
    // compared.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, opt.pinned_leaf_sha256.empty() ? 2L : 0L);
    if (!opt.pinned_leaf_sha256.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, pin_context);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&opt.pinned_leaf_sha256));
      // A pinned connection must not be shared with one verified another way.
      curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    // Only the anchors given here; never the system's store.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (!opt.trust_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, opt.trust_file.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!opt.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, opt.user_agent.c_str());
    if (opt.low_speed_seconds > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, opt.low_speed_seconds);
    }
    if (opt.total_timeout_ms > 0) {
      // The limit covers the whole chain of hops: with 1000 ms and 700 spent, the next hop gets
      // 300. Zero must not reach curl, which reads it as no limit.
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      const long remaining = static_cast<long>(opt.total_timeout_ms - spent);
      if (remaining <= 0) throw Error(ErrorKind::timeout, "operation timed out");
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining);
    }

    if (opt.accept_any) easy.list = curl_slist_append(easy.list, "accept: */*");
    // An empty Expect removes the header curl may add by itself, and with it the wait for a 100
    // reply before a body is sent.
    easy.list = curl_slist_append(easy.list, "Expect:");
    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
      if (text::lower(name) == "content-type") has_type = true;
      if (text::lower(name) == "content-length") continue;  // curl writes it from the body
      // curl takes "name:" as an order to drop a header; "name;" sends it with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      easy.list = curl_slist_append(easy.list, line.c_str());
    }
    std::FILE* upload = nullptr;
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (with_body && !request.body_file.empty()) {
      // Opened anew for each hop, so a 307 or 308 sends the file again from its start.
      upload = std::fopen(request.body_file.c_str(), "rb");
      if (!upload) throw Error(ErrorKind::send, "cannot open " + request.body_file);
      hop.upload = upload;
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &hop);
      if (request.body_length)
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_length));
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (with_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      // The explicit size lets the body hold zero bytes. The data is not copied, so request has to
      // outlive the transfer.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Removes the form content type that curl adds to POSTFIELDS by default.
      if (!has_type) easy.list = curl_slist_append(easy.list, "Content-Type:");
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.list);

    const CURLcode rc = curl_easy_perform(curl);
    if (upload) std::fclose(upload);
    // Comes before the rc test, since curl reports the stopped callback as a write error and the
    // caller's own exception would be lost.
    if (hop.error) std::rethrow_exception(hop.error);
    if (rc != CURLE_OK) {
      const std::string message = error_text[0] ? error_text : curl_easy_strerror(rc);
      throw Error(kind_of(rc), message, !hop.head_delivered && hop.status == 0);
    }
    if (hop.redirect_refused_scheme) throw Error(ErrorKind::https_only, "redirect to a URL that is not https refused");
    if (!hop.follow) {
      hop.deliver_head();
      return;
    }
    // With max_redirects at 2, the passes numbered 0 and 1 may redirect and a third redirect
    // throws.
    if (redirects + 1 > opt.max_redirects) throw Error(ErrorKind::redirects, "too many redirects", true);
    url = hop.redirect_to;
    const long s = hop.status;
    // A 303 turns methods other than HEAD into GET, while 301 and 302 turn only POST; 307 and 308
    // repeat the method and the body.
    if (s == 303 ? method != "HEAD" : ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
  }
}

Response Client::send(const Request& request) const {
  Response response;
  send(
      request,
      [&](const ResponseHead& head) {
        response.status = head.status;
        response.headers = head.headers;
      },
      [&](std::string_view chunk) { response.body.append(chunk); });
  return response;
}

// Header names were stored in lower case, so lower-casing the wanted one makes the lookup ignore
// case. The first of several wins; a missing header and an empty one both give an empty string.
std::string Response::header(std::string_view name) const {
  const std::string wanted = text::lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return {};
}

std::string reason_phrase(long status) {
  static const std::map<long, const char*> phrases{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = phrases.find(status);
  return it == phrases.end() ? "<unknown status code>" : it->second;
}

// Pads the number to three digits: 404 gives "404 Not Found", and the text for 7 begins with
// "007".
std::string status_text(long status) {
  char code[16];
  std::snprintf(code, sizeof code, "%03ld", status);
  return std::string(code) + " " + reason_phrase(status);
}

}  // namespace zorvela::https
