#include "tarvel/server/server.h"

#include <algorithm>
#include <thread>

#include "tarvel/errors.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/server_impl.h"
#include "tarvel/util/local_ipv4.h"

namespace tarvel {

const std::vector<ServerFilterPtr>& DefaultServerFilters() {
  static const std::vector<ServerFilterPtr> filters;
  return filters;
}

namespace {

std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// The initializers read option_ because the parameter has been moved from by then; option_ must
// therefore stay declared before workers_ and budget_ in the class.
server::server(std::string name, ServerOption option, std::shared_ptr<const Protocol> protocol,
               std::shared_ptr<const Codec> codec, ServerTransporterPtr tr)
    : option_(std::move(option)),
      protocol_(std::move(protocol)),
      codec_(std::move(codec)),
      tr_(std::move(tr)),
      workers_(option_.workers != nullptr ? *option_.workers : runtime::SharedWorkerPool()),
      filters_(DefaultServerFilters()),
      budget_(option_.request_budget) {
  info_.Name = std::move(name);
  if (!option_.accept_retry_sleep) {
    option_.accept_retry_sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  }
}

// Covers a server that ends without a Close: destroying a std::thread that is still joinable
// terminates the process.
server::~server() { stopSweeper(); }

void server::AddFilter(ServerFilterPtr filter) {
  std::lock_guard lock(mutex_);
  filters_.push_back(std::move(filter));
}

std::string server::ListenAddr() const {
  std::lock_guard lock(mutex_);
  return listen_addr_;
}

std::vector<ServerFilterPtr> server::filters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

ServiceInfo server::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

base::Error server::Register(Receiver receiver, const std::map<std::string, std::string>&) {
  base::Result<std::shared_ptr<const service>> svc = newService(info().Name, std::move(receiver));
  if (!svc.ok()) return svc.error;
  if (!serviceMap_.Insert(svc.value)) {
    return base::Error::New("tarvel.server.Register: service already defined: " + svc.value->name);
  }
  // Reached only once the insert has succeeded, so a refused duplicate announces no methods to the
  // metrics.
  for (const auto& [method, type] : svc.value->methods) {
    metrics::OnMethodRegistered(svc.value->name, method);
  }
  return {};
}

base::Error server::Serve(std::string_view network, std::string_view address) {
  std::vector<std::string_view> parts = splitAll(address, ':');
  if (parts.size() != 2) return base::Error::New("serve addr invalid");
  std::string addr(address);
  if (parts[0].empty() || parts[0] == "0.0.0.0") {
    addr = util::GetLocalIPv4() + ":" + std::string(parts[1]);
  }
  {
    std::lock_guard lock(mutex_);
    info_.Addr = addr;
  }

  std::vector<ServerFilterPtr> wrapping = filters();
  RequestHandlerFunc handler = [this](const Context& ctx, Message& request, Message& reply,
                                      Transporter& tr) { handleRequest(ctx, request, reply, tr); };
  ServeFunc stage = [this](std::string_view n, std::string_view a) { return serve(n, a); };
  // Wrapped from the last filter to the first, so the first one added ends up outermost; filters
  // added after the copy was taken do not wrap the requests.
  for (auto it = wrapping.rbegin(); it != wrapping.rend(); ++it) {
    handler = (*it)->FilterRequestHandler(std::move(handler));
    stage = (*it)->FilterServe(std::move(stage));
  }
  reqHandler_ = std::move(handler);
  return stage(network, addr);
}

base::Error server::serve(std::string_view network, std::string_view address) {
  if (stopping_.load()) return {};
  if (option_.loops != nullptr) {
    loops_ = option_.loops;
  } else {
    base::Result<runtime::LoopGroup*> shared = runtime::SharedLoopGroup();
    if (!shared.ok()) return shared.error;
    loops_ = shared.value;
  }
  {
    std::lock_guard lock(registry_mutex_);
    if (stopping_.load()) return {};
    registering_ = true;
  }
  base::Error registered = GetRegistry()->Register(info());
  {
    std::lock_guard lock(registry_mutex_);
    registering_ = false;
  }
  registered_.notify_all();
  if (registered) return registered.Wrap("failed to register service");
  base::Error served = listenAndAccept(network, address);
  // Serving that failed withdraws the registration at once, rather than leave the instance
  // listed until its beats stop being missed; after Close, close() withdraws it.
  if (served && !served.Is(ErrShutdown)) (void)GetRegistry()->Deregister(info());
  return served;
}

base::Error server::listenAndAccept(std::string_view network, std::string_view address) {
  {
    std::lock_guard lock(listener_mutex_);
    if (stopping_.load()) return ErrShutdown;
    if (base::Error err = tr_->Listen(network, address)) return err;
    startSweeper();
  }
  {
    std::lock_guard lock(mutex_);
    listen_addr_ = tr_->Addr();
  }
  return acceptLoop();
}

base::Error server::Close() {
  std::vector<ServerFilterPtr> wrapping = filters();
  CloseFunc stage = [this] { return close(); };
  for (auto it = wrapping.rbegin(); it != wrapping.rend(); ++it) {
    stage = (*it)->FilterClose(std::move(stage));
  }
  return stage();
}

base::Error server::close() {
  if (stopping_.exchange(true)) return {};
  // Withdrawn first, while it still serves: callers that find the instances by name stop
  // choosing this one before its listener goes.
  {
    std::unique_lock lock(registry_mutex_);
    registered_.wait(lock, [this] { return !registering_; });
  }
  base::Error registry_err = GetRegistry()->Deregister(info());
  if (option_.stop_delay.count() > 0) std::this_thread::sleep_for(option_.stop_delay);
  // From here on a call that arrives is answered kShuttingDown (dispatch).
  status_.BeginClosing();
  base::Error listener_err;
  {
    std::lock_guard lock(listener_mutex_);
    listener_err = tr_->Close();
  }
  stopSweeper();
  if (!waitForCalls()) {
    Connection::CancelAll(this);
    // Cancelled coroutines end on their loops' next turn; a blocking call ends when it ends.
    (void)wg_.WaitFor(option_.close_reply_timeout);
  }
  overloaded_log_.Flush();
  deadline_log_.Flush();
  shutting_down_log_.Flush();
  waitForReplies();
  Connection::CloseAll(this);
  serviceMap_.Clear();
  status_.ToClosed();
  if (registry_err.ok()) return listener_err;
  if (listener_err.ok()) return registry_err;
  return listener_err.Wrap(registry_err.text());
}

bool server::waitForCalls() {
  if (option_.stop_timeout.count() < 0) {
    wg_.Wait();
    return true;
  }
  return wg_.WaitFor(option_.stop_timeout);
}

// Needs one repliesWritten in turn: waitForReplies does not return while the count is above zero,
// so a missing one would hold Close for good.
void server::repliesQueued() {
  std::lock_guard lock(replies_mutex_);
  ++unwritten_;
}

void server::repliesWritten() {
  std::lock_guard lock(replies_mutex_);
  if (--unwritten_ == 0) replies_written_.notify_all();
}

// Waits for the replies still queued; those the peers have not taken in time are dropped by
// shutting their connections, whose next write then fails.
void server::waitForReplies() {
  std::unique_lock lock(replies_mutex_);
  std::chrono::nanoseconds wait = option_.close_reply_timeout;
  // Calls still ending may queue replies after a round of shutting: the rounds go on.
  while (!replies_written_.wait_for(lock, wait, [this] { return unwritten_ == 0; })) {
    // The lock is let go while connections are shut, since repliesWritten needs it to lower the
    // count.
    lock.unlock();
    Connection::ShutdownUnwritten(this);
    lock.lock();
    wait = std::chrono::milliseconds(100);
  }
}

base::Error server::loadTls() {
  const ServerTlsOption& tls = option_.tls;
  if (tls.mode == TlsMode::kOff) return {};
  if (tls.cert_file.empty() || tls.key_file.empty()) {
    return base::Error::New("tarvel.server: tls needs a certificate file and a key file");
  }
  if (!tls.client_crl_file.empty() && tls.client_ca_file.empty()) {
    return base::Error::New("tarvel.server: a client CRL file needs a client CA file");
  }
  base::Result<std::unique_ptr<tls::ContextHolder>> holder = tls::ContextHolder::Load(
      tls::Side::kServer,
      tls::ContextFiles{tls.cert_file, tls.key_file, tls.client_ca_file, tls.client_crl_file},
      tls::ServerSessionOptions{tls.ticket_lifetime});
  if (!holder.ok()) return holder.error.Wrap("tarvel.server");
  tls_ = std::move(holder.value);
  if (tls.mode == TlsMode::kBoth && (!tls.client_ca_file.empty() || !tls.allowed_clients.empty())) {
    GetLogger().Errorf(
        "tarvel.server: warning: tls mode both lets plain callers in without a client "
        "certificate: the client CA and the allowed clients hold for TLS callers only (plain "
        "calls are counted in tarvel_server_plain_calls_total)");
  }
  return {};
}

// The sweeper also ends late handshakes and looks at the TLS files every reload_interval.
void server::startSweeper() {
  using std::chrono::nanoseconds;
  const nanoseconds timeout = option_.frame_progress_timeout;
  nanoseconds period = timeout / 4;
  if (tls_ != nullptr) {
    period = std::min<nanoseconds>(
        {period, option_.tls.handshake_timeout / 4, option_.tls.reload_interval});
  }
  // Without TLS, a timeout of 2 s wakes the sweeper every 500 ms, and one of 10 s every 1 s
  // instead of 2.5 s; the lower bound keeps a tiny or zero timeout from spinning the loop.
  period = std::clamp<nanoseconds>(period, std::chrono::milliseconds(1), std::chrono::seconds(1));
  sweeper_ = std::thread([this, timeout, period] {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_reload = Clock::now() + option_.tls.reload_interval;
    std::unique_lock lock(sweeper_mutex_);
    // The wait returns true only on a stop. The mutex is held through each round, so a stop has to
    // wait for the round under way.
    while (!sweeper_wake_.wait_for(lock, period, [this] { return sweeper_stop_; })) {
      Connection::EndStalled(this, timeout);
      if (tls_ != nullptr && Clock::now() >= next_reload) {
        if (tls_->ReloadIfChanged()) {
          GetLogger().Infof("tarvel.server: tls files reloaded ({})", tls_->Files().cert_file);
        }
        next_reload = Clock::now() + option_.tls.reload_interval;
      }
    }
  });
}

void server::stopSweeper() {
  // Taken out under the lock but joined outside it, so the mutex is not held for the length of a
  // round; a second call, such as the destructor's after a close, finds no thread and returns.
  std::thread sweeper;
  {
    std::lock_guard lock(listener_mutex_);
    sweeper.swap(sweeper_);
  }
  if (!sweeper.joinable()) return;
  {
    std::lock_guard lock(sweeper_mutex_);
    sweeper_stop_ = true;
  }
  sweeper_wake_.notify_all();
  sweeper.join();
}

base::Result<ServerPtr> NewServer(std::string name, ServerOption option) {
  std::shared_ptr<const Protocol> protocol = GetProtocol();
  std::shared_ptr<const Codec> codec = GetCodec();
  ServerTransporterPtr tr = GetServerTransporter();
  if (!tr) return base::Error::New("transporter undefined");
  if (!protocol) return base::Error::New("protocol undefined");
  if (!codec) return base::Error::New("codec undefined");
  auto srv = std::make_shared<server>(std::move(name), std::move(option), std::move(protocol),
                                      std::move(codec), std::move(tr));
  // Loaded before the server is handed out, so certificate files that cannot be loaded fail
  // NewServer and not a later Serve.
  if (base::Error err = srv->loadTls()) return err;
  return ServerPtr(std::move(srv));
}

}  // namespace tarvel
