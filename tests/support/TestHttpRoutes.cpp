/*
 * Keeps the test server's routes and request log in a RouteBook and works out the answer to ranged
 * requests. Each Serve method below builds one Route and adds it under its path, replacing any
 * earlier route there; routes are stored as shared pointers to const, so a request already
 * answering keeps the route it started with. Record logs each incoming request and returns its
 * route under a single lock, so the log and the route it was answered by always agree. One mutex
 * and one condition variable serve every waiter: Record, Release and Stop each notify after
 * unlocking, and WaitFor, WaitForRelease and Pause each check their own condition again on every
 * wake-up.
 */
#include "support/TestHttpRoutes.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace varo::test {
namespace {

// Compares header names case-insensitively for ASCII letters only, by adding 32 to 'A'..'Z'; other
// bytes must match exactly. The four-iterator std::equal also requires the two lengths to be
// equal.
bool SameName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

// ETag and Last-Modified are added only when the route sets them. A range is applied only when the
// request's version check passes. Without a range, Status and First keep their defaults and the
// whole body counts as the length.
RangedAnswer AnswerRanged(const Route& route, const TestHttpServer::Request& request) {
  RangedAnswer answer;
  const std::size_t size = route.Body.size();
  const auto add = [&answer](const char* name, const std::string& value) {
    if (!value.empty()) {
      answer.Headers.emplace_back(name, value);
    }
  };
  add("ETag", route.ETag);
  add("Last-Modified", route.LastModified);
  const std::string range = request.Header("Range");
  const std::string ifRange = request.Header("If-Range");
  // Passes when the route ignores If-Range, or when the request sends no If-Range header at all.
  // Otherwise a non-empty If-Range must equal the ETag or Last-Modified. An If-Range header that
  // is present but empty never matches, not even a route whose ETag is empty.
  const bool sameVersion =
      route.IgnoreIfRange || request.HeaderCount("If-Range") == 0 ||
      (!ifRange.empty() && (ifRange == route.ETag || ifRange == route.LastModified));
  constexpr std::string_view kUnit = "bytes=";
  // Only the open form "bytes=N-" is honoured; closed ranges such as "bytes=0-99" are answered
  // with the whole body. For "bytes=100-" the substring passed to stoull is "100".
  if (!range.empty() && sameVersion && range.starts_with(kUnit) && range.ends_with('-')) {
    // WrongPiece makes the answer start one byte later than asked, and the Content-Range reports
    // that later start. For example, a 10-byte body asked for with bytes=4- gives 206, "bytes
    // 5-9/10" and First 5.
    const std::size_t first =
        std::stoull(range.substr(kUnit.size(), range.size() - kUnit.size() - 1)) +
        (route.WrongPiece ? 1 : 0);
    if (first >= size) {
      answer.Status = 416;
      add("Content-Range", "bytes */" + std::to_string(size));
      return answer;
    }
    answer.Status = 206;
    add("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
                             std::to_string(size));
    answer.First = first;
  }
  answer.Length = size - answer.First;
  answer.Sent = answer.Length;
  // CutAt is an absolute offset in the body where sending stops, and 0 means no cut. For example,
  // with a 10-byte body, First 4 and CutAt 7, Length is 6 and Sent is 3. A CutAt at or before
  // First sends nothing.
  if (route.CutAt > 0) {
    answer.Sent =
        route.CutAt > answer.First ? std::min(answer.Length, route.CutAt - answer.First) : 0;
  }
  return answer;
}

void RouteBook::Add(const std::string& path, Route route) {
  std::lock_guard guard(Mutex);
  Routes[path] = std::make_shared<const Route>(std::move(route));
}

// The request is logged even when no route matches, and null is returned then. The notify wakes
// WaitFor callers counting requests.
std::shared_ptr<const Route> RouteBook::Record(TestHttpServer::Request request) {
  std::shared_ptr<const Route> route;
  {
    std::lock_guard guard(Mutex);
    if (const auto found = Routes.find(request.Path); found != Routes.end()) {
      route = found->second;
    }
    Seen.push_back(std::move(request));
  }
  Changed.notify_all();
  return route;
}

// Blocks until Release or Stop is called. It returns false when Stop was called, even if Release
// was called too, so a stalled answer can give up.
bool RouteBook::WaitForRelease() {
  std::unique_lock lock(Mutex);
  Changed.wait(lock, [this] { return Released || Ending; });
  return !Ending;
}

// Waits the full time unless Stop comes first. It returns true when the time ran out and false on
// Stop. Wake-ups from Record or Release only recheck Ending.
bool RouteBook::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(Mutex);
  return !Changed.wait_for(lock, time, [this] { return Ending; });
}

void RouteBook::Release() {
  {
    std::lock_guard guard(Mutex);
    Released = true;
  }
  Changed.notify_all();
}

void RouteBook::Stop() {
  {
    std::lock_guard guard(Mutex);
    Ending = true;
  }
  Changed.notify_all();
}

bool RouteBook::Stopping() const {
  std::lock_guard guard(Mutex);
  return Ending;
}

// Returns a copy of the log taken under the lock, so the caller can read it while requests keep
// arriving.
std::vector<TestHttpServer::Request> RouteBook::Requests() const {
  std::lock_guard guard(Mutex);
  return Seen;
}

// Must be called with Mutex already held. It is used this way by Count and by WaitFor's predicate,
// which runs under WaitFor's lock.
std::size_t RouteBook::CountLocked(const std::string& path) const {
  return static_cast<std::size_t>(std::count_if(
      Seen.begin(), Seen.end(), [&](const TestHttpServer::Request& r) { return r.Path == path; }));
}

std::size_t RouteBook::Count(const std::string& path) const {
  std::lock_guard guard(Mutex);
  return CountLocked(path);
}

// Returns true once at least count requests for path have been recorded, and false if timeout
// passes first. Only Record adds requests, and it notifies each time.
bool RouteBook::WaitFor(const std::string& path, std::size_t count,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(Mutex);
  return Changed.wait_for(lock, timeout, [&] { return CountLocked(path) >= count; });
}

// Counts every header sent under name. This lets AnswerRanged tell an absent If-Range apart from
// one that is present but empty.
std::size_t TestHttpServer::Request::HeaderCount(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(Headers.begin(), Headers.end(),
                    [&](const auto& header) { return SameName(header.first, name); }));
}

// Returns the value of the first header with a matching name. A missing header and an empty one
// both give an empty string.
std::string TestHttpServer::Request::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers) {
    if (SameName(key, name)) {
      return value;
    }
  }
  return {};
}

void TestHttpServer::Serve(const std::string& path, std::string body, int status,
                           std::string contentType) {
  Route route;
  route.Status = status;
  route.Body = std::move(body);
  route.ContentType = std::move(contentType);
  Book().Add(path, std::move(route));
}

// Rejects an empty body, since the connection is closed only after a body.
void TestHttpServer::ServeThenClose(const std::string& path, std::string body) {
  if (body.empty()) {
    throw std::invalid_argument("a close after the answer needs a body to close after");
  }
  Route route;
  route.Body = std::move(body);
  route.CloseAfter = true;
  Book().Add(path, std::move(route));
}

void TestHttpServer::Redirect(const std::string& path, const std::string& location, int status,
                              std::string body) {
  Route route;
  route.What = Route::Kind::Redirect;
  route.Status = status;
  route.Location = location;
  route.Body = std::move(body);
  Book().Add(path, std::move(route));
}

// The bytes sent must be fewer than the announced length. For example, 5 bytes sent against 10
// announced.
void TestHttpServer::ServeCutShort(const std::string& path, std::string sent,
                                   std::size_t announced) {
  if (sent.size() >= announced) {
    throw std::invalid_argument("a cut-short body must be shorter than announced");
  }
  Route route;
  route.What = Route::Kind::CutShort;
  route.Body = std::move(sent);
  route.Announced = announced;
  Book().Add(path, std::move(route));
}

void TestHttpServer::ServeWithoutLength(const std::string& path, std::string body) {
  Route route;
  route.What = Route::Kind::WithoutLength;
  route.Body = std::move(body);
  Book().Add(path, std::move(route));
}

// At least one block is required and none may be 0. Whether the block sizes add up to the body
// size is not checked here.
void TestHttpServer::ServeInBlocks(const std::string& path, std::string body,
                                   std::vector<std::size_t> blocks) {
  if (blocks.empty() || std::find(blocks.begin(), blocks.end(), 0u) != blocks.end()) {
    throw std::invalid_argument("blocks must be given and above 0");
  }
  Route route;
  route.What = Route::Kind::Blocks;
  route.Body = std::move(body);
  route.Blocks = std::move(blocks);
  Book().Add(path, std::move(route));
}

void TestHttpServer::StallBeforeResponse(const std::string& path, std::string body) {
  Route route;
  route.What = Route::Kind::StallBeforeResponse;
  route.Body = std::move(body);
  Book().Add(path, std::move(route));
}

// sentFirst must be below the body size, so at least one byte is left to send after the stall. A
// 10-byte body allows 0 to 9.
void TestHttpServer::StallAfter(const std::string& path, std::string body, std::size_t sentFirst) {
  if (sentFirst >= body.size()) {
    throw std::invalid_argument("a stall must come before the end of the body");
  }
  Route route;
  route.What = Route::Kind::StallAfter;
  route.Body = std::move(body);
  route.SentFirst = sentFirst;
  Book().Add(path, std::move(route));
}

void TestHttpServer::Drip(const std::string& path, std::string body, std::size_t bytes,
                          std::chrono::milliseconds every) {
  if (bytes == 0 || body.empty()) {
    throw std::invalid_argument("a drip needs a body and blocks above 0");
  }
  Route route;
  route.What = Route::Kind::Drip;
  route.Body = std::move(body);
  route.DripBytes = bytes;
  route.DripEvery = every;
  Book().Add(path, std::move(route));
}

// The stored fields are the ones AnswerRanged reads for each request to this path.
void TestHttpServer::ServeRanged(const std::string& path, std::string body, std::string etag,
                                 std::string lastModified, std::size_t cutAt, bool wrongPiece,
                                 bool ignoreIfRange) {
  Route route;
  route.What = Route::Kind::Ranged;
  route.Body = std::move(body);
  route.ETag = std::move(etag);
  route.LastModified = std::move(lastModified);
  route.CutAt = cutAt;
  route.WrongPiece = wrongPiece;
  route.IgnoreIfRange = ignoreIfRange;
  Book().Add(path, std::move(route));
}

void TestHttpServer::Release() {
  Book().Release();
}

std::vector<TestHttpServer::Request> TestHttpServer::Requests() const {
  return Book().Requests();
}

std::size_t TestHttpServer::RequestCount(const std::string& path) const {
  return Book().Count(path);
}

bool TestHttpServer::WaitForRequests(const std::string& path, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  return Book().WaitFor(path, count, timeout);
}

}  // namespace varo::test
