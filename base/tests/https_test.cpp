/*
 * Runs the HTTPS client against an in-process test server and checks what each side saw. A handler
 * lambda decides the reply from the request; the server also records the requests, so a test can
 * compare the client's result with what arrived on the wire. Small helpers build clients, requests
 * and replies so that a test states just the part it is about. Failures are judged by the kind
 * carried in https::Error, not by message text.
 */
#include "base/https.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "testing/https_server.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using testing::HttpsServer;
using testing::ServedReply;
using testing::ServedRequest;

// Trusts the test authority, without which the handshake with HttpsServer would fail as a connect
// error. The default limit of ten seconds leaves room for a slow machine; tests of timeouts pass
// their own.
https::Client client_for(std::int64_t timeout_ms = 10000) {
  https::ClientOptions options;
  options.total_timeout_ms = timeout_ms;
  options.trust_pem = testing::test_certificates().ca_pem;
  return https::Client(options);
}

https::Request req(std::string method, std::string url, https::Headers headers = {}, std::string body = {}) {
  https::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

ServedReply text(int status, std::string body) {
  ServedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HttpsClient, SendsMethodHeadersAndBodiesAndReadsTheReply) {
  // Echoing method, target and body makes the reply itself prove what was sent, and 201 shows that
  // the status is passed through rather than assumed to be 200.
  HttpsServer server([](const ServedRequest& r) { return text(201, r.method + " " + r.target + " " + r.body); });
  const auto client = client_for();
  const auto post = req("POST", server.base_url() + "/a/b?x=1", {{"content-type", "application/json"}}, "{\"k\":1}");
  const auto reply = client.send(post);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "POST /a/b?x=1 {\"k\":1}");
  // Recorded requests are indexed in the order they were sent, so a send added between these steps
  // shifts the later indices 1 and 2.
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_FALSE(seen.has_header("user-agent"));
  EXPECT_FALSE(seen.has_header("expect"));
  EXPECT_EQ(seen.header("content-type"), "application/json");

  // A POST without a body still says so, and carries no form content type.
  client.send(req("POST", server.base_url() + "/empty"));
  const auto empty = server.requests().at(1);
  EXPECT_EQ(empty.header("content-length"), "0");
  EXPECT_FALSE(empty.has_header("content-type"));

  testing::TempDir dir;
  const std::string file = (dir / "blob").string();
  // A body of 300000 bytes with a single odd one at 12345: equal length alone would not pass,
  // since a lost, repeated or shifted stretch before the mark moves it.
  std::string bytes(300000, 'z');
  bytes[12345] = 'q';
  testing::write_text(file, bytes);
  auto put = req("PUT", server.base_url() + "/up", {{"x-digest", "d"}});
  // The body comes from a file here, with its length stated by the caller; the content-length
  // header must match that number.
  put.body_file = file;
  put.body_length = bytes.size();
  EXPECT_EQ(client.send(put).status, 201);
  const auto up = server.requests().at(2);
  EXPECT_EQ(up.method, "PUT");
  EXPECT_EQ(up.body, bytes);
  EXPECT_EQ(up.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(up.header("x-digest"), "d");
}

TEST(HttpsClient, RefusalsAndTransportFailuresHaveTheirKinds) {
  HttpsServer server([](const ServedRequest& r) {
    if (r.target == "/slow") {
      ServedReply s = text(200, "late");
      s.delay = std::chrono::milliseconds(1500);
      return s;
    }
    return text(200, "ok");
  });
  // The limit of 400 ms lies well below the 1500 ms delay of /slow, so that request has to time
  // out, while the local refusals have ample time.
  const auto client = client_for(400);
  auto kind_of = [&](https::Request r) {
    try {
      client.send(r);
    } catch (const https::Error& e) {
      return e.kind();
    }
    // Reached when send() returns normally. No expectation below names this kind, so an unexpected
    // success fails the comparison.
    return https::ErrorKind::other;
  };
  // The right port with the wrong scheme: the refusal comes from the URL, not from a failed
  // connection.
  EXPECT_EQ(kind_of(req("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/")),
            https::ErrorKind::https_only);
  EXPECT_EQ(kind_of(req("GET", server.base_url() + "/slow")), https::ErrorKind::timeout);
  // Counts on nothing listening on port 1 of the loopback address.
  EXPECT_EQ(kind_of(req("GET", "https://127.0.0.1:1/")), https::ErrorKind::connect);
  // A line feed inside a header value could start a header of its own, so the request must fail
  // while it is being built, before anything is sent.
  EXPECT_EQ(kind_of(req("GET", server.base_url() + "/", {{"authorization", "Bearer a\nb"}})), https::ErrorKind::build);
  EXPECT_EQ(kind_of(req("GET", "not a url")), https::ErrorKind::build);
  // Only the built-in roots: the test authority is not among them.
  https::ClientOptions builtin;
  builtin.total_timeout_ms = 5000;
  EXPECT_FALSE(https::builtin_roots().empty());
  try {
    https::Client(builtin).send(req("GET", server.base_url() + "/"));
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const https::Error& e) {
    EXPECT_EQ(e.kind(), https::ErrorKind::connect);
  }
  // Neither the timed-out nor the refused requests reached the handler twice.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpsClient, RedirectsStayWithinTheOriginAndHttps) {
  HttpsServer other([](const ServedRequest&) { return text(200, "elsewhere"); });
  int loops = 0;
  HttpsServer server([&](const ServedRequest& r) {
    ServedReply s = text(302, "");
    if (r.target == "/same") s.headers = {{"location", "/final"}};
    else if (r.target == "/final") return text(200, r.method + " " + r.body);
    else if (r.target == "/keep") {
      // s starts as a 302, so just this branch has to change the status.
      s.status = 307;
      s.headers = {{"location", "/final"}};
    } else if (r.target == "/plain")
      s.headers = {{"location", "http://127.0.0.1:" + std::to_string(r.target.size()) + "/"}};
    else if (r.target == "/away") s.headers = {{"location", other.base_url() + "/steal"}};
    else {
      // Each answer names a new target, /loop1, /loop2 and so on, so the chain is ended by the
      // redirect limit and not by noticing a repeated URL.
      ++loops;
      s.headers = {{"location", "/loop" + std::to_string(loops)}};
    }
    return s;
  });
  const auto client = client_for();
  EXPECT_EQ(client.send(req("GET", server.base_url() + "/same")).body, "GET ");
  // 302 turns a POST into a GET; 307 keeps method and body.
  EXPECT_EQ(client.send(req("POST", server.base_url() + "/same", {}, "b")).body, "GET ");
  EXPECT_EQ(client.send(req("POST", server.base_url() + "/keep", {}, "b")).body, "POST b");

  // A redirect to another origin is not an error: the caller gets the 302 itself. The other server
  // must see no request at all, which also keeps the bearer token from reaching it.
  const auto away = client.send(req("GET", server.base_url() + "/away", {{"authorization", "Bearer t"}}));
  EXPECT_EQ(away.status, 302);
  EXPECT_EQ(other.request_count(), 0u);

  try {
    client.send(req("GET", server.base_url() + "/plain"));
    ADD_FAILURE() << "an http redirect was followed";
  } catch (const https::Error& e) {
    EXPECT_EQ(e.kind(), https::ErrorKind::https_only);
  }
  try {
    client.send(req("GET", server.base_url() + "/loop"));
    ADD_FAILURE() << "redirects without end were followed";
  } catch (const https::Error& e) {
    EXPECT_EQ(e.kind(), https::ErrorKind::redirects);
  }
  // The eleventh reply asks for one redirect too many and raises the error, so no twelfth request
  // is made.
  EXPECT_EQ(loops, 11);  // the first request and ten redirects
}

TEST(HttpsClient, PinnedLeafCertificate) {
  HttpsServer server([](const ServedRequest&) { return text(200, "pinned"); });
  const std::string pin = testing::test_leaf_sha256();
  https::ClientOptions o;
  o.total_timeout_ms = 5000;
  o.pinned_leaf_sha256 = pin;
  // No trust anchor at all: the pin alone decides.
  EXPECT_EQ(https::Client(o).send(req("GET", server.base_url() + "/")).body, "pinned");
  // Has the length of a SHA-256 in hex but another value, so the refusal comes from the comparison
  // and not from a malformed pin.
  o.pinned_leaf_sha256 = std::string(64, 'a');
  try {
    https::Client(o).send(req("GET", server.base_url() + "/"));
    ADD_FAILURE() << "a certificate other than the pinned one was accepted";
  } catch (const https::Error& e) {
    EXPECT_EQ(e.kind(), https::ErrorKind::connect);
  }
}

TEST(HttpsClient, ReasonPhrases) {
  EXPECT_EQ(https::status_text(404), "404 Not Found");
  EXPECT_EQ(https::status_text(503), "503 Service Unavailable");
  // A code without a known phrase still yields its number, followed by a fixed placeholder.
  EXPECT_EQ(https::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zorvela
