#include "agent/agent.h"

#include <boost/asio/post.hpp>

#include "agent/agent_impl.h"
#include "common/log.h"
#include "common/redact.h"

namespace orvane::agent {

namespace {
constexpr const char* kTokenInvalidDetail = "登录已失效（绑定码被重置或在其他设备登录）";
}

Agent::Impl::Impl(Config c, OnChange cb, Options o)
    : cfg(std::move(c)), onChange(std::move(cb)), opts(std::move(o)), delay(opts.initialDelay) {
  io = std::make_unique<boost::asio::io_context>(1);
  upstream = std::make_unique<tunnel::UpstreamClient>(*io);
  waitTimer = std::make_unique<boost::asio::steady_timer>(*io);
  env = std::make_shared<tunnel::RelayEnv>();
  env->officialKey = cfg.OfficialKey;
  env->upstreamBase = opts.upstreamBase;
  env->requestLimit = opts.requestLimit;
  env->reportTimeout = opts.reportTimeout;
  env->upstream = upstream.get();
  env->metrics = opts.metrics;
  env->observer = opts.observer;
  core = std::make_shared<tunnel::Core>(*io, env);
}

std::shared_ptr<Agent> Agent::New(Config cfg, OnChange onChange, Options opts) {
  std::shared_ptr<Agent> a(new Agent());
  a->impl_ = std::make_unique<Impl>(std::move(cfg), std::move(onChange), std::move(opts));
  return a;
}

Agent::~Agent() {
  if (!impl_) return;
  Impl& a = *impl_;
  // Relays that still hold a connection can no longer reach this agent.
  a.core->detach();
  // The provider client stops first, so none of its callbacks runs after
  // this; handlers still queued (and the connections and relays they own)
  // go with the io_context.
  a.current.reset();
  a.waitTimer.reset();
  a.upstream.reset();
  a.work.reset();
  a.io.reset();
}

void Agent::Run() {
  Impl& a = *impl_;
  if (a.stopped.load() || a.ran) return;
  a.ran = true;
  auto self = shared_from_this();  // nothing is destroyed under the loop
  a.work.emplace(a.io->get_executor());
  boost::asio::post(*a.io, [&a] { a.connect(); });
  a.io->run();
}

void Agent::Stop() {
  Impl& a = *impl_;
  a.stopped.store(true);
  a.core->post([&a] {
    if (a.current) a.current->closeNow("connection closed: agent stopped");
    a.waitTimer->cancel();
  });
}

Status Agent::Status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

void Agent::Impl::connect() {
  if (stopped.load()) return finishRun();
  if (auto& m = opts.metrics) {
    m->connectAttempts++;
    if (dialed) m->reconnects++;
  }
  dialed = true;
  tunnel::SessionHost host;
  host.opts.server = cfg.Server;
  host.opts.agentToken = cfg.AgentToken;
  host.opts.handshakeTimeout = opts.handshakeTimeout;
  host.opts.welcomeTimeout = opts.welcomeTimeout;
  host.opts.pingInterval = opts.pingInterval;
  host.opts.pingWriteTimeout = opts.pingWriteTimeout;
  host.opts.reportInterval = opts.reportInterval;
  host.core = core;
  host.setStatus = [this](bool online, std::string detail) { setStatus(online, std::move(detail)); };
  host.incReq = [this] { incReq(); };
  current = tunnel::runOnce(std::move(host), [this](tunnel::EndReason r) { connectionEnded(std::move(r)); });
}

void Agent::Impl::connectionEnded(tunnel::EndReason reason) {
  current.reset();
  // The reason, and the facts beside it, may quote the platform's close
  // reason or reason phrase.
  for (std::string* text : {&reason.text, &reason.why.text, &reason.why.causeText})
    *text = redact(std::move(*text), {cfg.AgentToken, cfg.OfficialKey});
  if (isInvalidTokenErr(reason)) {
    log::agent("token invalid, stop reconnecting: " + reason.text);
    setStatus(false, kTokenInvalidDetail, tunnel::offlineAt(tunnel::EndStep::TokenInvalid));
    agent::Status copy;
    {
      std::lock_guard<std::mutex> lock(mu);
      status.TokenInvalid = true;
      copy = status;
    }
    notify(copy);
    return finishRun();
  }
  // A stop the owner asked for (a pause, the end of the program) is no
  // news: the owner says it in its own words.
  tunnel::Offline why = std::move(reason.why);
  if (stopped.load()) why = tunnel::offlineAt(tunnel::EndStep::Stopped);
  else if (reason.text.empty()) why = tunnel::offlineAt(tunnel::EndStep::Closed);
  else if (why.step == tunnel::EndStep::None) why = tunnel::failedAt(tunnel::EndStep::Lost, reason.text);
  if (!reason.text.empty()) {
    if (!stopped.load()) log::agent("connection ended: " + reason.text);
    setStatus(false, reason.text, std::move(why));
  } else {
    setStatus(false, "connection closed", std::move(why));
  }
  auto wait = reconnectWait(delay, opts.maxDelay, opts.rand);
  delay = nextDelay(delay, opts.maxDelay);
  if (stopped.load()) return finishRun();
  waitTimer->expires_after(wait);
  waitTimer->async_wait([this](const boost::system::error_code&) {
    if (stopped.load()) return finishRun();
    connect();
  });
}

void Agent::Impl::finishRun() {
  work.reset();
  io->stop();
}

}  // namespace orvane::agent
