// The HTTP/1.1 proxy service: one client connection, request after request, each either
// forwarded over a fresh upstream connection or turned into a CONNECT tunnel. Beast's
// parsers read every head and body; the gateway writes heads itself so that it sends
// exactly the framing it parsed.
// clang-format off
#include <utility>  // before any Boost.Asio header (a 1.74 header needs it)
// clang-format on

#include <boost/beast/http.hpp>

#include "gateway_internal.hpp"
#include "http_support.hpp"

namespace burrowkit::proxy::detail {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 16384;
// An unread request body after a refusal is drained only this far; past it the
// connection closes instead.
constexpr std::uint64_t kDrainCap = 65536;
// Bodies are bounded by the transfer budget, not by the parser. (Beast 1.74 compares
// the body length against an empty limit as if it were smaller than any value, so
// "no limit" has to be the largest one.)
// The most a body reader keeps unparsed while the parser waits for the rest of a piece.
constexpr std::size_t kMaxUnparsed = 65536;
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// The activity of one HTTP connection: armed once an upstream exists, then any byte
// on the client or an upstream stream counts. Its deadline is checked lazily: a byte
// only records the time, and when the deadline comes the connection has been idle for
// the whole limit or the deadline moves to the limit after the last byte.
class Activity final : private Deadlines::Entry {
 public:
  Activity(const asio::any_io_executor& executor, Duration idle, ScopePtr scope)
      : executor_(executor), span_(to_clock(idle)), scope_(std::move(scope)) {}
  ~Activity() = default;  // the hook unlinks itself

  void arm() {
    if (armed_) return;
    armed_ = true;
    last_ = Clock::now();
    at = last_ + span_;
    Deadlines::of(executor_).arm(executor_, *this);
  }
  void record() { last_ = Clock::now(); }
  // Ends the watch; whether it cancelled the connection stays readable.
  void finish() { Deadlines::disarm(*this); }
  bool fired() const { return fired_; }

 private:
  void expired() override {
    if (Clock::now() >= last_ + span_) {
      fired_ = true;
      scope_->cancel();
      return;
    }
    at = last_ + span_;
    Deadlines::of(executor_).arm(executor_, *this);
  }

  asio::any_io_executor executor_;
  Clock::duration span_;
  ScopePtr scope_;  // the connection's own
  bool armed_ = false;
  bool fired_ = false;
  Clock::time_point last_ = Clock::now();
};

// A readable side with its own unconsumed bytes.
// (These have constructors: g++ 12 miscounts shared_ptr copies made by aggregate
// initialization inside a coroutine frame.)
struct ClientSource {
  ClientSource(ClientIo& io, Activity& activity) : io(io), activity(activity) {}
  ClientIo& io;
  Activity& activity;
  std::string& buffer() { return io.buffered; }
  void abort() { io.close(); }
  awaitable<std::expected<std::size_t, IoError>> more() {
    auto n = co_await fill(io, kReadChunk);
    if (n && *n > 0) activity.record();
    co_return n;
  }
};

struct UpstreamSource {
  UpstreamSource(TcpSocket& socket, Activity& activity) : socket(socket), activity(activity) {}
  TcpSocket& socket;
  Activity& activity;
  std::string data;
  std::string& buffer() { return data; }
  void abort() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  awaitable<std::expected<std::size_t, IoError>> more() {
    const std::size_t old = data.size();
    data.resize(old + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(data.data() + old, kReadChunk), nothrow(ec));
    data.resize(old + (ec ? 0 : n));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(io_error(ec));
    if (n > 0) activity.record();
    co_return n;
  }
};

enum class HeadOutcome { Done, Closed, Failed, TooLarge, TooLong, Malformed };

// Feeds the source into the parser until its head is complete.
template <class Parser, class Source>
awaitable<HeadOutcome> read_head(Parser& parser, Source& source, boost::system::error_code& error) {
  while (!parser.is_header_done()) {
    std::string& buffer = source.buffer();
    if (!buffer.empty()) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (!ec) continue;
      if (ec == bhttp::error::header_limit) {
        co_return buffer.find("\r\n") == std::string::npos ? HeadOutcome::TooLong
                                                           : HeadOutcome::TooLarge;
      }
      if (ec != bhttp::error::need_more) {
        error = ec;
        co_return HeadOutcome::Malformed;
      }
    }
    const bool empty = source.buffer().empty();
    auto n = co_await source.more();
    if (!n) {
      error = boost::system::error_code(n.error().code(), boost::system::system_category());
      co_return HeadOutcome::Failed;
    }
    if (*n == 0) co_return empty ? HeadOutcome::Closed : HeadOutcome::Failed;
  }
  co_return HeadOutcome::Done;
}

template <class Message>
http::Fields fields_of(const Message& message) {
  http::Fields fields;
  fields.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return fields;
}

void append_fields(std::string& out, const http::Fields& fields) {
  for (const auto& field : fields) {
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
}

struct BodyFailure {
  GatewayError error;
  bool after_sink_failure = false;
};

// A message head not yet written, sent with the first piece of its body.
struct PendingHead {
  std::string bytes;
  bool failed = false;  // writing it failed
};

// Writes the pending head, if any, followed by `data`, in one write: a small response
// then reaches the client (and whatever relays it) as one piece rather than two.

template <class Sink>
awaitable<std::expected<void, IoError>> write_after_head(Sink& sink, PendingHead* head,
                                                         const std::string& data,
                                                         StallWatch* watch) {
  if (head == nullptr || head->bytes.empty()) {
    co_return co_await write_all(sink, data.data(), data.size(), nullptr, watch);
  }
  const std::size_t head_size = head->bytes.size();
  head->bytes += data;
  std::size_t n = 0;
  auto written = co_await write_all(sink, head->bytes.data(), head->bytes.size(), &n, watch);
  head->bytes.clear();
  if (written) co_return written;
  // Only a head that did not get out whole is the head's failure; after it, the body's.
  if (n < head_size) head->failed = true;
  co_return written;
}

// Moves one message body from `source` through the parser to `sink`: decoded data
// is written raw (`chunked` false) or re-chunked. Every chunk is charged to the budget
// and must arrive within the idle limit. A pending `head` goes out with the first chunk,
// or alone before anything is waited for: it is never held back by a slow body.
template <class Parser, class Source, class Sink>
awaitable<std::expected<void, GatewayError>> relay_body(Parser& parser, Source& source, Sink& sink,
                                                        bool chunked, std::uint64_t& budget,
                                                        std::optional<std::uint64_t> limit,
                                                        Duration idle, Activity& activity,
                                                        PendingHead* head = nullptr,
                                                        StallWatch* watch = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  std::string nothing;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kReadChunk;
    std::string& buffer = source.buffer();
    boost::system::error_code ec;
    if (!buffer.empty()) {
      const std::size_t used = parser.put(asio::buffer(buffer), ec);
      buffer.erase(0, used);
    } else {
      ec = bhttp::error::need_more;
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = kReadChunk - parser.get().body().size;
    if (n > 0) {
      if (!add_transferred(budget, n, limit)) {
        co_return std::unexpected(GatewayError::relay_byte_limit_exceeded(*limit));
      }
      std::string framed;
      if (chunked) {
        char size[32];
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", n);
        framed.assign(size, static_cast<std::size_t>(length));
      }
      framed.append(chunk.get(), n);
      if (chunked) framed += "\r\n";
      auto written = co_await write_after_head(sink, head, framed, watch);
      if (!written) co_return std::unexpected(GatewayError::io(written.error()));
      activity.record();
    }
    if (ec == bhttp::error::need_more) {
      if (head != nullptr && !head->bytes.empty()) {
        auto written = co_await write_after_head(sink, head, nothing, watch);
        if (!written) co_return std::unexpected(GatewayError::io(written.error()));
        activity.record();
      }
      // The parser asks for more while holding an unfinished piece (a chunk-size line):
      // it may not grow without bound.
      if (source.buffer().size() > kMaxUnparsed) {
        co_return std::unexpected(GatewayError::io(IoError::text("oversized chunk header")));
      }
      Watchdog watchdog(executor, deadline_after(idle), [&source] { source.abort(); });
      auto more = co_await source.more();
      if (watchdog.fired()) co_return std::unexpected(GatewayError::relay_timed_out());
      if (!more) co_return std::unexpected(GatewayError::io(more.error()));
      if (*more == 0) {
        boost::system::error_code eof;
        parser.put_eof(eof);
        if (eof) co_return std::unexpected(GatewayError::io(IoError::unexpected_eof()));
      }
      continue;
    }
    if (ec) co_return std::unexpected(GatewayError::io(IoError::text(ec.message())));
  }
  if (chunked || (head != nullptr && !head->bytes.empty())) {
    std::string last = chunked ? "0\r\n\r\n" : "";
    auto written = co_await write_after_head(sink, head, last, watch);
    if (!written) co_return std::unexpected(GatewayError::io(written.error()));
  }
  co_return std::expected<void, GatewayError>{};
}

struct Connection {
  Connection(std::shared_ptr<GatewayInner> inner, ClientIo& client, ScopePtr scope,
             std::shared_ptr<Activity> activity)
      : inner(std::move(inner)),
        client(client),
        scope(std::move(scope)),
        activity(std::move(activity)) {}
  std::shared_ptr<GatewayInner> inner;
  ClientIo& client;
  ScopePtr scope;  // the connection's own: the idle watchdog cancels it
  std::shared_ptr<Activity> activity;
};

// The result of one request: whether the connection may serve another.
struct Handled {
  Handled() = default;
  Handled(bool keep_open, std::optional<GatewayError> error)
      : keep_open(keep_open), connection_error(std::move(error)) {}
  bool keep_open = true;
  std::optional<GatewayError> connection_error;  // ends the connection with this result
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

awaitable<bool> write_client(Connection& c, const std::string& bytes) {
  auto written = co_await write_all(c.client, bytes.data(), bytes.size());
  if (written) c.activity->record();
  co_return written.has_value();
}

// Reads and discards what is left of the request body, at most `kDrainCap` bytes.
awaitable<bool> drain_body(Connection& c, RequestParser& parser) {
  auto executor = co_await asio::this_coro::executor;
  struct Discard {
    std::uint64_t total = 0;
  } sink_state;
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  ClientSource source(c.client, *c.activity);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kReadChunk;
    boost::system::error_code ec;
    std::string& buffer = source.buffer();
    if (!buffer.empty()) {
      buffer.erase(0, parser.put(asio::buffer(buffer), ec));
    } else {
      ec = bhttp::error::need_more;
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    sink_state.total += kReadChunk - parser.get().body().size;
    if (sink_state.total > kDrainCap) co_return false;
    if (ec == bhttp::error::need_more) {
      if (source.buffer().size() > kMaxUnparsed) co_return false;
      // A client that announced a body and sends nothing gets no longer than a head.
      Watchdog watchdog(executor, deadline_after(c.inner->config.handshake_timeout),
                        [&source] { source.abort(); });
      auto more = co_await source.more();
      if (watchdog.fired() || !more || *more == 0) co_return false;
      continue;
    }
    if (ec) co_return false;
  }
  co_return true;
}

// `fields` are the request's, which forwarding rewrites.
awaitable<std::expected<Handled, GatewayError>> forward(Connection& c, RequestParser& parser,
                                                        http::Fields& fields) {
  auto executor = co_await asio::this_coro::executor;
  const GatewayConfig& config = c.inner->config;
  auto& request = parser.get();
  auto uri =
      http::parse_absolute_http(std::string_view(request.target().data(), request.target().size()));
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  auto target = Authority::parse(uri->authority, 80);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto host = http::validate_host_header(fields, *target); !host) {
    co_return std::unexpected(std::move(host.error()));
  }
  auto upstream = co_await connect(*c.inner, *target, c.scope);
  if (!upstream) co_return std::unexpected(std::move(upstream.error()));
  auto close_upstream = Scope::link(c.scope, [socket = &*upstream] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  std::uint64_t budget = 0;
  if (auto sanitized = http::sanitize_request_headers(fields, *target); !sanitized) {
    co_return std::unexpected(std::move(sanitized.error()));
  }
  const bool request_chunked = parser.chunked();
  std::string head =
      std::string(request.method_string()) + " " + http::origin_form(*uri) + " HTTP/1.1\r\n";
  append_fields(head, fields);
  if (request_chunked) head += "transfer-encoding: chunked\r\n";
  head += "\r\n";
  c.activity->arm();

  // The request, then the response head, all within the response header timeout.
  UpstreamSource upstream_source(*upstream, *c.activity);
  ResponseParser response_parser;
  response_parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(config.http_header_bytes, UINT32_MAX)));
  response_parser.body_limit(kNoBodyLimit);
  if (request.method() == bhttp::verb::head) response_parser.skip(true);
  {
    Watchdog watchdog(executor, deadline_after(config.response_header_timeout),
                      [socket = &*upstream] {
                        boost::system::error_code ignored;
                        socket->close(ignored);
                      });
    auto timed_out = [&] {
      return GatewayError::response_header_timed_out(target->host(), target->port());
    };
    auto sent = co_await write_all(*upstream, head.data(), head.size());
    if (watchdog.fired()) co_return std::unexpected(timed_out());
    if (!sent) {
      co_return std::unexpected(
          GatewayError::http_connection(std::make_shared<const IoError>(sent.error())));
    }
    if (!parser.is_done()) {
      ClientSource client_source(c.client, *c.activity);
      auto body =
          co_await relay_body(parser, client_source, *upstream, request_chunked, budget,
                              config.relay_byte_limit, config.relay_idle_timeout, *c.activity);
      if (watchdog.fired()) co_return std::unexpected(timed_out());
      if (!body) {
        co_return std::unexpected(GatewayError::http_connection(
            std::make_shared<const GatewayError>(std::move(body.error()))));
      }
    }
    while (true) {
      boost::system::error_code parse_error;
      const HeadOutcome outcome = co_await read_head(response_parser, upstream_source, parse_error);
      if (watchdog.fired()) co_return std::unexpected(timed_out());
      if (outcome == HeadOutcome::Malformed) {
        // The parser refuses a bad Connection list itself; report it as the response's
        // fault, as the header check would have.
        auto listed = http::connection_listed_names(http::raw_fields(upstream_source.data), true);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
      }
      if (outcome != HeadOutcome::Done) {
        const IoError cause = outcome == HeadOutcome::Closed || outcome == HeadOutcome::Failed
                                  ? IoError::text("connection closed before message completed")
                                  : IoError::text("invalid or oversized response head");
        co_return std::unexpected(
            GatewayError::http_connection(std::make_shared<const IoError>(cause)));
      }
      const unsigned status = response_parser.get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        // Informational responses are not passed on; the final one follows.
        std::string rest = std::move(upstream_source.data);
        response_parser.~ResponseParser();
        new (&response_parser) ResponseParser();
        response_parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(config.http_header_bytes, UINT32_MAX)));
        response_parser.body_limit(kNoBodyLimit);
        if (request.method() == bhttp::verb::head) response_parser.skip(true);
        upstream_source.data = std::move(rest);
        continue;
      }
      break;
    }
  }
  auto& response = response_parser.get();
  http::Fields response_fields = fields_of(response);
  if (!http::framing_is_unambiguous(response_fields)) {
    co_return std::unexpected(GatewayError::http_connection(
        std::make_shared<const IoError>(IoError::text("ambiguous response framing"))));
  }
  if (auto cleaned = http::remove_response_hop_by_hop_headers(response_fields); !cleaned) {
    co_return std::unexpected(std::move(cleaned.error()));
  }
  const bool has_body = !response_parser.is_done();
  const bool length_known = response_parser.content_length().has_value();
  const bool client_http11 = request.version() >= 11;
  const bool rechunk = has_body && !length_known && client_http11;
  const bool close_delimited = has_body && !length_known && !client_http11;
  std::string response_head = "HTTP/1.1 " + std::to_string(response.result_int()) + " " +
                              std::string(response.reason()) + "\r\n";
  append_fields(response_head, response_fields);
  if (rechunk) response_head += "transfer-encoding: chunked\r\n";
  if (close_delimited) response_head += "connection: close\r\n";
  response_head += "\r\n";
  auto client_write_failed = [] {
    return Handled{false, GatewayError::io(IoError::text("client write failed"))};
  };
  if (!has_body) {
    if (!co_await write_client(c, response_head)) co_return client_write_failed();
    co_return Handled{!close_delimited, std::nullopt};
  }
  // The head goes out with the first piece of the body.
  PendingHead pending{std::move(response_head)};
  StallWatch download(c.inner->stalls, *upstream);
  auto body = co_await relay_body(response_parser, upstream_source, c.client, rechunk, budget,
                                  config.relay_byte_limit, config.relay_idle_timeout, *c.activity,
                                  &pending, &download);
  if (pending.failed) co_return client_write_failed();
  if (!body) {
    // A body that fails before its first piece still follows its head, as it always did.
    if (!pending.bytes.empty() && !co_await write_client(c, pending.bytes)) {
      co_return client_write_failed();
    }
    // The head is out: the client's response can only end early.
    co_return Handled{false, GatewayError::http_connection(
                                 std::make_shared<const GatewayError>(std::move(body.error())))};
  }
  co_return Handled{!close_delimited, std::nullopt};
}

awaitable<std::expected<Handled, GatewayError>> handle_connect(Connection& c, RequestParser& parser,
                                                               const http::Fields& fields) {
  auto& request = parser.get();
  if (auto body = http::reject_connect_body(fields); !body) {
    co_return std::unexpected(std::move(body.error()));
  }
  auto target =
      http::connect_authority(std::string_view(request.target().data(), request.target().size()));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto upstream = co_await connect(*c.inner, *target, c.scope);
  if (!upstream) co_return std::unexpected(std::move(upstream.error()));
  c.activity->arm();
  const std::string established = "HTTP/1.1 200 OK\r\n\r\n";
  const bool answered = co_await write_client(c, established);
  if (!answered) {
    co_return Handled{false, GatewayError::http_upgrade(std::make_shared<const IoError>(
                                 IoError::text("client went away")))};
  }
  // Bytes the client sent after the request head go upstream first.
  const std::function<void()> record = [activity = c.activity] { activity->record(); };
  auto relayed = co_await copy_bidirectional(c.client, *upstream, c.inner->stalls,
                                             c.inner->config.relay_byte_limit,
                                             c.inner->config.relay_idle_timeout, c.scope, &record);
  if (!relayed) co_return Handled{false, std::move(relayed.error())};
  co_return Handled{false, std::nullopt};
}

}  // namespace

awaitable<std::expected<void, GatewayError>> http_serve(std::shared_ptr<GatewayInner> inner,
                                                        ClientIo& client, ScopePtr parent) {
  auto executor = co_await asio::this_coro::executor;
  const GatewayConfig& config = inner->config;
  auto scope = std::make_shared<Scope>();
  auto forward_cancel = Scope::link(parent, [scope] { scope->cancel(); });
  auto close_client = Scope::link(scope, [&client] { client.close(); });
  auto activity = std::make_shared<Activity>(executor, config.relay_idle_timeout, scope);
  Connection c(inner, client, scope, activity);
  std::uint64_t count = 0;
  std::expected<void, GatewayError> result;

  while (true) {
    RequestParser parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(config.http_header_bytes, UINT32_MAX)));
    parser.body_limit(kNoBodyLimit);
    ClientSource source(client, *activity);
    boost::system::error_code parse_error;
    HeadOutcome outcome;
    {
      Watchdog watchdog(executor, deadline_after(config.handshake_timeout),
                        [&client] { client.close(); });
      outcome = co_await read_head(parser, source, parse_error);
      if (watchdog.fired()) {
        result = std::unexpected(GatewayError::http_connection(
            std::make_shared<const IoError>(IoError::text("timed out reading the request head"))));
        break;
      }
    }
    if (outcome == HeadOutcome::Closed) break;
    if (outcome != HeadOutcome::Done) {
      const unsigned status = outcome == HeadOutcome::TooLarge  ? 431
                              : outcome == HeadOutcome::TooLong ? 414
                                                                : 400;
      if (outcome != HeadOutcome::Failed) {
        // A head refused for its Connection list gets the proxy's own refusal.
        std::string refusal = http::error_response(status, "", true);
        if (outcome == HeadOutcome::Malformed &&
            !http::connection_listed_names(http::raw_fields(client.buffered), false)) {
          refusal = http::error_response(400, "invalid proxy request\n", true);
        }
        (void)co_await write_client(c, refusal);
      }
      result = std::unexpected(GatewayError::http_connection(std::make_shared<const IoError>(
          IoError::text(parse_error ? parse_error.message() : "unreadable request head"))));
      break;
    }
    count = count == UINT64_MAX ? count : count + 1;
    if (count > config.max_requests_per_connection) {
      const std::string refusal = http::error_response(429, "request limit exceeded\n", true);
      (void)co_await write_client(c, refusal);
      break;
    }
    // A request whose framing is not exactly one of the forms we parse is never passed on.
    http::Fields fields = fields_of(parser.get());
    if (!http::framing_is_unambiguous(fields)) {
      const std::string refusal = http::error_response(400, "", true);
      (void)co_await write_client(c, refusal);
      result = std::unexpected(GatewayError::http_connection(
          std::make_shared<const IoError>(IoError::text("ambiguous request framing"))));
      break;
    }
    std::expected<Handled, GatewayError> handled;
    if (parser.get().method() == bhttp::verb::connect) {
      handled = co_await handle_connect(c, parser, fields);
    } else {
      handled = co_await forward(c, parser, fields);
    }
    if (!handled) {
      const auto response = http::response_for_error(handled.error());
      bool keep_open = parser.keep_alive();
      if (keep_open && !parser.is_done()) {
        const bool drained = co_await drain_body(c, parser);
        keep_open = drained;
      }
      const std::string refusal = http::error_response(response.status, response.body, false);
      const bool written = co_await write_client(c, refusal);
      if (!written) break;
      if (!keep_open) break;
      continue;
    }
    if (handled->connection_error) {
      result = std::unexpected(std::move(*handled->connection_error));
      break;
    }
    if (!handled->keep_open || !parser.keep_alive()) break;
  }
  activity->finish();
  if (activity->fired()) co_return std::unexpected(GatewayError::relay_timed_out());
  co_return result;
}

}  // namespace burrowkit::proxy::detail
