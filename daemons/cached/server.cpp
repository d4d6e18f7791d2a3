#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

#include "uxcache.h"

namespace tl::cached {
namespace {

using Clock = std::chrono::steady_clock;

// What an epoll event names besides a connection (whose address it holds).
constexpr uint64_t kStopEvent = 1;

// Connections one accept round takes before the stop is looked at again.
constexpr int kAcceptBatch = 64;
// How long the listener rests at most once every descriptor was taken.
constexpr int kListenerRestMs = 1000;
// Capacity a connection keeps for its next message or reply; a larger one,
// left by a large set or get, is given back once wiped.
constexpr size_t kKeptCapacity = 4096;
// A header is read with room for a small payload behind it, so that most
// messages take one read.
constexpr size_t kReadAhead = 512;
static_assert(kReadAhead >= UXC_HEADER_SIZE && kReadAhead <= kKeptCapacity);
// After a reply, a worker none of whose other connections wants it waits
// this long for the connection's next message in the read itself: a thread
// woken in recv is back sooner than one woken in epoll_wait, which a client
// that asks one thing after another meets at every message.
constexpr timeval kLinger{0, 1000};
// Messages of one connection served in one turn, before the worker's other
// connections have theirs.
constexpr int kMessagesPerTurn = 16;

// Wipes a buffer and gives back a large one's memory.
void WipeAndTrim(std::vector<uint8_t>* bytes) {
  WipeVector(bytes);
  if (bytes->capacity() > kKeptCapacity) std::vector<uint8_t>().swap(*bytes);
}

// Room for n bytes; what the buffer held moves to the new room and is wiped
// where it was, so that no copy is left behind where it grew.
void ReserveWiped(std::vector<uint8_t>* bytes, size_t n) {
  if (n <= bytes->capacity()) return;
  std::vector<uint8_t> grown;
  grown.reserve(n);
  grown.assign(bytes->begin(), bytes->end());
  WipeVector(bytes);
  bytes->swap(grown);
}

// A message read whole (its payload), and its replies kept until the client
// takes them.
class BufferedStream : public Stream {
 public:
  BufferedStream(const uint8_t* payload, size_t size, std::vector<uint8_t>* out, int fd)
      : payload_(payload), size_(size), out_(out), fd_(fd) {}

  size_t Read(void* buffer, size_t count) override {
    const size_t n = std::min(count, size_ - at_);
    if (n > 0) std::memcpy(buffer, payload_ + at_, n);
    at_ += n;
    return n;
  }
  bool Write(const void* buffer, size_t count) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    out_->insert(out_->end(), bytes, bytes + count);
    return true;
  }
  int HangUpDescriptor() const override { return fd_; }

 private:
  const uint8_t* payload_;
  size_t size_;
  size_t at_ = 0;
  std::vector<uint8_t>* out_;
  int fd_;
};

// The reply of a prompt, from the prompt's own thread: it may wait, within
// the limit, for the client to take it.
class SocketWriter : public Stream {
 public:
  SocketWriter(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}

  size_t Read(void*, size_t) override { return 0; }
  bool Write(const void* buffer, size_t count) override {
    const auto* in = static_cast<const uint8_t*>(buffer);
    const auto deadline = Clock::now() + limit_;
    for (size_t done = 0; done < count;) {
      const ssize_t n = send(fd_, in + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
    return true;
  }
  int HangUpDescriptor() const override { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds limit_;
};

// The connection's peer has hung up (closed it, or ended).
bool HungUp(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct ConnectionServer::Worker {
  int epoll = -1;
  std::thread thread;
  std::mutex mutex;  // open, and its connections' timing: Tick and prompt threads reach them too
  std::unordered_set<Connection*> open;
};

// Touched by its worker alone, in its turns, but while its prompt thread or
// the range look-up has it (out of its worker's epoll): then by that thread.
// Its timing is the worker's mutex's, for the ticks of the main thread.
struct ConnectionServer::Connection {
  Worker* worker = nullptr;
  int fd = -1;
  ucred cred{};             // SO_PEERCRED at accept
  bool counted = false;     // its uid and `users` are counted in connections_
  Users users;
  bool identified = false;  // peer read (IdentifyPeer)
  Peer peer;
  std::vector<uint8_t> message;     // what came of the message being read
  size_t wanted = UXC_HEADER_SIZE;  // its size, once its header tells
  Clock::time_point deadline{};     // by when the message begun must be whole
  std::vector<uint8_t> out;         // replies the client has not taken yet
  size_t outAt = 0;
  Clock::time_point outDeadline{};  // by when it must take them
  bool ending = false;              // ends once they are out
  uint32_t events = 0;              // watched for in its worker's epoll; 0: not in it
  std::atomic<bool> timed{false};   // a message begun or a reply under way, by `until`
  Clock::time_point until{};
  int shut = SHUT_RD;               // how Tick ends it once it is past `until`
};

struct ConnectionServer::PromptJob {
  Connection* connection;
  Request request;
  std::unique_ptr<PromptPlaces::Ticket> ticket;
};

ConnectionServer::ConnectionServer(Store& store, PromptPlaces& prompts, ConnectionCount& connections,
                                   ServerOptions options)
    : store_(store), prompts_(prompts), connections_(connections), options_(options) {
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  freed_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0 || freed_ < 0 || options_.workers < 1) return;
  // A message or reply past its time is ended within a quarter of the limit.
  tick_ = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(options_.messageTimeLimit / 4),
                     std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  for (int i = 0; i < options_.workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event stop{EPOLLIN, {.u64 = kStopEvent}};
    const bool set = w->epoll >= 0 && epoll_ctl(w->epoll, EPOLL_CTL_ADD, stop_, &stop) == 0;
    Worker& worker = *w;
    workers_.push_back(std::move(w));
    if (!set) return;
    try {
      worker.thread = std::thread(&ConnectionServer::Work, this, std::ref(worker));
    } catch (const std::system_error&) {
      return;
    }
  }
  try {
    lookUps_ = std::thread(&ConnectionServer::LookUps, this);
    ticks_ = std::thread(&ConnectionServer::Ticks, this);
  } catch (const std::system_error&) {
    return;
  }
  // Ready once every thread runs: a thread that first ran only when the
  // descriptors are all taken could not be set up by the sanitizers.
  std::unique_lock<std::mutex> lock(mutex_);
  asked_.wait(lock, [this] { return running_ == options_.workers + 2; });
  ready_ = true;
}

void ConnectionServer::Started() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
  asked_.notify_all();
}

ConnectionServer::~ConnectionServer() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  lookUp_.notify_all();
  timing_.notify_all();
  if (lookUps_.joinable()) lookUps_.join();
  if (ticks_.joinable()) ticks_.join();
  prompts_.CancelAll();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    asked_.wait(lock, [this] { return asking_ == 0; });
  }
  for (auto& w : workers_) {
    for (Connection* c : w->open) {
      close(c->fd);
      if (c->counted) connections_.Remove(c->cred.uid, c->users);
      WipeVector(&c->message);
      WipeVector(&c->out);
      delete c;
    }
    if (w->epoll >= 0) close(w->epoll);
  }
  for (int fd : {stop_, freed_})
    if (fd >= 0) close(fd);
}

void ConnectionServer::Run(int listener, int stop) {
  const int flags = fcntl(listener, F_GETFL);
  if (flags >= 0) (void)fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  bool listening = true;
  for (;;) {
    resting_ = !listening;
    pollfd fds[3] = {{stop, POLLIN, 0}, {freed_, POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = poll(fds, listening ? 3 : 2, listening ? -1 : kListenerRestMs);
    if (ready < 0 && errno != EINTR) continue;
    if (fds[0].revents & POLLIN) return;
    if (fds[1].revents & POLLIN) {
      uint64_t ended = 0;
      (void)!read(freed_, &ended, sizeof ended);
    }
    if (!listening) {
      listening = true;
      continue;
    }
    if (fds[2].revents & POLLIN) listening = Accept(listener);
  }
}

bool ConnectionServer::Accept(int listener) {
  // What waits is taken at once, and handed on a user at a time: after each
  // hand-off what has come meanwhile is taken too, and the next one handed
  // on is of the user given fewest in this round. So one user's
  // flood of connections waits behind each other user's next connection.
  struct Waiting {
    Connection* c;
    int user;  // its user's place in `given`
  };
  Waiting waiting[kAcceptBatch];
  int nWaiting = 0;
  // The users met in this round (no more than the connections taken), and
  // how many connections of each were handed on.
  uid_t users[kAcceptBatch];
  int given[kAcceptBatch];
  int nUsers = 0;
  const auto place = [&](uid_t user) {
    for (int i = 0; i < nUsers; ++i)
      if (users[i] == user) return i;
    users[nUsers] = user;
    given[nUsers] = 0;
    return nUsers++;
  };
  bool more = true;
  int taken = 0;
  for (;;) {
    while (more && taken < kAcceptBatch) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) more = false;
        break;
      }
      ++taken;
      ucred cred{};
      socklen_t length = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        close(fd);
        continue;
      }
      // A uid, or a user its ranges are known to give, at its limit: refused here.
      Users known;
      (void)KnownUsersOf(cred.uid, &known);
      if (!connections_.Add(cred.uid, known)) {
        close(fd);
        continue;
      }
      auto* c = new (std::nothrow) Connection;
      if (c == nullptr) {
        connections_.Remove(cred.uid, known);
        close(fd);
        continue;
      }
      c->fd = fd;
      c->cred = cred;
      c->counted = true;
      c->users = known;
      // Its user as far as this tells (its namespace is not read here).
      waiting[nWaiting++] = {c, place(UserOf(Peer{cred.uid, cred.gid, cred.pid, 0, kOwnUid, known}))};
    }
    if (nWaiting == 0) return more;
    int next = 0;
    for (int i = 1; i < nWaiting; ++i)
      if (given[waiting[i].user] < given[waiting[next].user]) next = i;
    Connection* c = waiting[next].c;
    ++given[waiting[next].user];
    std::move(waiting + next + 1, waiting + nWaiting, waiting + next);
    --nWaiting;
    // A new socket is writable: its first turn, which reads its peer, comes
    // at once.
    Give(c, EPOLLOUT);
  }
}

void ConnectionServer::Serve(int fd, const Peer& peer) {
  auto* c = new Connection;
  c->fd = fd;
  c->cred = {peer.pid, peer.uid, peer.gid};
  c->identified = true;
  c->peer = peer;
  Give(c, EPOLLIN);
}

void ConnectionServer::Give(Connection* c, uint32_t events) {
  // The bound of a read that lingers (a blocking one; every other read is
  // MSG_DONTWAIT).
  (void)setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &kLinger, sizeof kLinger);
  Worker& w = *workers_[next_++ % workers_.size()];
  c->worker = &w;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.open.insert(c);
  }
  Watch(c, events);
}

void ConnectionServer::Work(Worker& w) {
  Started();
  epoll_event events[16];
  for (;;) {
    const int n = epoll_wait(w.epoll, events, 16, -1);
    if (n < 0 && errno != EINTR) return;
    // A connection comes once in a batch; none that a turn ended comes after
    // (this worker alone ends what is in its epoll).
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopEvent) return;
      Turn(reinterpret_cast<Connection*>(events[i].data.u64));
    }
  }
}

void ConnectionServer::Time(Connection* c, Clock::time_point until, int shut) {
  {
    std::lock_guard<std::mutex> lock(c->worker->mutex);
    c->until = until;
    c->shut = shut;
    if (c->timed.exchange(true)) return;
  }
  // The ticks run while anything is timed: woken unless already ticking.
  ++timed_;
  if (!ticking_) {
    std::lock_guard<std::mutex> lock(mutex_);
    timing_.notify_all();
  }
}

void ConnectionServer::Untime(Connection* c) {
  if (!c->timed) return;
  std::lock_guard<std::mutex> lock(c->worker->mutex);
  if (c->timed.exchange(false)) --timed_;
}

void ConnectionServer::Turn(Connection* c) {
  Untime(c);
  if (c->outAt < c->out.size()) return Flush(c);
  if (!c->identified) {
    switch (Identify(c)) {
      case Known::kYes: break;  // its first request, sent with the connect, in this turn
      case Known::kAwaited: return;
      case Known::kRefused: return End(c);
    }
  }
  for (int served = 0;; ++served) {
    if (served == kMessagesPerTurn) return WatchForNext(c);
    const bool linger = served > 0 && c->message.empty();
    if (linger && !Quiet(*c->worker)) return Watch(c, EPOLLIN);
    switch (Read(c, linger)) {
      case Got::kMore:
        if (!c->message.empty()) Time(c, c->deadline, SHUT_RD);
        return Watch(c, EPOLLIN);
      case Got::kEnd: return End(c);
      case Got::kMessage: break;
    }
    Request r;
    const Parse parse = ParseRequest(c->message.data(), &r);
    if (parse == Parse::kEnd) return End(c);
    if (parse == Parse::kServe && r.command == UXC_CMD_PIN_PROMPT) {
      Consume(c);
      return Ask(c, r);
    }
    if (parse == Parse::kServe) {
      // Its payload as far as it came (a message cut short is served so).
      const size_t whole = std::min(c->wanted, c->message.size());
      BufferedStream stream(c->message.data() + UXC_HEADER_SIZE, whole - UXC_HEADER_SIZE, &c->out, c->fd);
      c->ending = !ServeRequest(stream, r, c->peer, store_, prompts_);
    }
    Consume(c);
    c->outDeadline = Clock::now() + options_.messageTimeLimit;
    if (!Send(c)) return;
    if (c->ending) return End(c);
  }
}

bool ConnectionServer::Quiet(Worker& w) {
  // Level-triggered: what is reported here is reported again.
  epoll_event event;
  return epoll_wait(w.epoll, &event, 1, 0) == 0;
}

ConnectionServer::Known ConnectionServer::Identify(Connection* c) {
  Peer peer = IdentifyPeer(c->fd, c->cred);
  std::vector<uid_t> missing;
  if (!KeptUsersOf(peer.uid, peer.owner, &peer.users, &missing)) {
    Unwatch(c);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      toLookUp_.emplace_back(c, std::move(missing));
    }
    lookUp_.notify_one();
    return Known::kAwaited;
  }
  if (!connections_.Change(c->cred.uid, c->users, peer.users)) {
    c->counted = false;
    return Known::kRefused;
  }
  c->users = peer.users;
  c->peer = peer;
  c->identified = true;
  return Known::kYes;
}

void ConnectionServer::LookUps() {
  Started();
  for (;;) {
    std::pair<Connection*, std::vector<uid_t>> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      lookUp_.wait(lock, [this] { return stopping_ || !toLookUp_.empty(); });
      if (stopping_) return;
      next = std::move(toLookUp_.front());
      toLookUp_.pop_front();
    }
    for (uid_t uid : next.second) {
      uid_t* owners = nullptr;
      (void)KeptSubordinateOwners(uid, &owners);  // kept meanwhile: no look-up
      std::free(owners);
    }
    Watch(next.first, EPOLLOUT);  // its turn again, to be identified
  }
}

ConnectionServer::Got ConnectionServer::Read(Connection* c, bool linger) {
  for (;;) {
    const size_t have = c->message.size();
    if (have >= UXC_HEADER_SIZE) {
      Request r;
      c->wanted = ParseRequest(c->message.data(), &r) == Parse::kServe ? UXC_HEADER_SIZE + PayloadLength(r)
                                                                       : UXC_HEADER_SIZE;
    }
    // What came past the message is the start of the next one (Consume).
    if (have >= c->wanted) return Got::kMessage;
    const size_t room = have < UXC_HEADER_SIZE ? kReadAhead : c->wanted;
    ReserveWiped(&c->message, room);
    c->message.resize(room);
    const ssize_t n =
        recv(c->fd, c->message.data() + have, room - have, linger && have == 0 ? 0 : MSG_DONTWAIT);
    c->message.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      if (have == 0) c->deadline = Clock::now() + options_.messageTimeLimit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (have == 0 || Clock::now() < c->deadline))
      return Got::kMore;
    // The end of the stream, or the message's time is up: a whole header is
    // served with what came of its payload (a set cut short answers
    // UXC_IO_ERROR and ends the connection).
    return have >= UXC_HEADER_SIZE ? Got::kMessage : Got::kEnd;
  }
}

void ConnectionServer::Flush(Connection* c) {
  if (!Send(c)) return;
  if (c->ending) return End(c);
  WatchForNext(c);
}

bool ConnectionServer::Send(Connection* c) {
  while (c->outAt < c->out.size()) {
    const ssize_t n =
        send(c->fd, c->out.data() + c->outAt, c->out.size() - c->outAt, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c->outAt += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Time(c, c->outDeadline, SHUT_RDWR);
      Watch(c, EPOLLOUT);
      return false;
    }
    End(c);
    return false;
  }
  WipeAndTrim(&c->out);
  c->outAt = 0;
  return true;
}

void ConnectionServer::Consume(Connection* c) {
  std::vector<uint8_t>& m = c->message;
  const size_t rest = m.size() - std::min(c->wanted, m.size());
  if (rest > 0) std::memmove(m.data(), m.data() + m.size() - rest, rest);
  if (m.size() > rest) OPENSSL_cleanse(m.data() + rest, m.size() - rest);
  m.resize(rest);
  if (rest == 0 && m.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(m);
  c->wanted = UXC_HEADER_SIZE;
  if (rest > 0) c->deadline = Clock::now() + options_.messageTimeLimit;
}

void ConnectionServer::WatchForNext(Connection* c) {
  // A socket that has room turns at once: the next message begun is read on.
  Watch(c, c->message.empty() ? EPOLLIN : EPOLLOUT);
}

void ConnectionServer::Ask(Connection* c, const Request& r) {
  std::unique_ptr<PromptPlaces::Ticket> ticket;
  const int status = prompts_.Take(c->peer, r.id[0], r.id[1], &ticket);
  if (status != UXC_OK) {
    BufferedStream stream(nullptr, 0, &c->out, c->fd);
    (void)SendPromptReply(stream, r, status, {});
    c->outDeadline = Clock::now() + options_.messageTimeLimit;
    return Flush(c);
  }
  // A requester gone already gets no prompt: nothing of its process is read,
  // no thread or program started.
  if (HungUp(c->fd)) {
    ticket.reset();
    return End(c);
  }
  auto job = std::make_shared<PromptJob>(PromptJob{c, r, std::move(ticket)});
  Unwatch(c);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asking_;
  }
  try {
    std::thread(&ConnectionServer::RunPrompt, this, job).detach();
  } catch (const std::system_error&) {
    RunPrompt(job);  // in this turn
  }
}

void ConnectionServer::RunPrompt(std::shared_ptr<PromptJob> job) {
  Connection* c = job->connection;
  std::vector<uint8_t> cipher;
  const int status = prompts_.Ask(std::move(job->ticket), &cipher, c->fd);
  SocketWriter writer(c->fd, options_.messageTimeLimit);
  const bool sent = SendPromptReply(writer, job->request, status, cipher);
  WipeVector(&cipher);
  sent ? WatchForNext(c) : End(c);
  std::lock_guard<std::mutex> lock(mutex_);
  --asking_;
  asked_.notify_all();
}

// The connection's turns come with its bytes and its end (EPOLLIN), or with
// room for its replies (EPOLLOUT).
void ConnectionServer::Watch(Connection* c, uint32_t events) {
  if (c->events == events) return;
  // Set first: once added, the worker may have it at once (Give, and the
  // threads that give a connection back).
  const int op = c->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  c->events = events;
  epoll_event event{events, {.u64 = reinterpret_cast<uint64_t>(c)}};
  if (epoll_ctl(c->worker->epoll, op, c->fd, &event) != 0) End(c);
}

void ConnectionServer::Unwatch(Connection* c) {
  if (c->events == 0) return;
  (void)epoll_ctl(c->worker->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
  c->events = 0;
}

void ConnectionServer::End(Connection* c) {
  {
    std::lock_guard<std::mutex> lock(c->worker->mutex);
    c->worker->open.erase(c);
    if (c->timed.exchange(false)) --timed_;
  }
  // Out of the epoll first: a prompt program being started may hold the
  // socket a moment longer, and its events would name this freed connection.
  Unwatch(c);
  close(c->fd);
  if (c->counted) connections_.Remove(c->cred.uid, c->users);
  WipeVector(&c->message);
  WipeVector(&c->out);
  delete c;
  // A descriptor is free again.
  if (resting_) {
    const uint64_t one = 1;
    (void)!write(freed_, &one, sizeof one);
  }
}

void ConnectionServer::Ticks() {
  Started();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Asleep while nothing is timed; once woken, a tick every tick_ until
    // one finds nothing timed (so that connections timed one after another
    // do not each wake this thread).
    timing_.wait(lock, [this] { return stopping_ || timed_ > 0; });
    ticking_ = true;
    do {
      if (timing_.wait_for(lock, tick_, [this] { return stopping_; })) return;
      lock.unlock();
      Tick(Clock::now());
      lock.lock();
    } while (timed_ > 0);
    ticking_ = false;
  }
}

void ConnectionServer::Tick(Clock::time_point now) {
  // Shut, a connection past its time turns at once and sees its end (a set
  // cut short gets its answer first). A connection in a turn is not timed:
  // its turn took it back first.
  for (auto& w : workers_) {
    std::lock_guard<std::mutex> lock(w->mutex);
    for (Connection* c : w->open) {
      if (!c->timed || now < c->until) continue;
      (void)shutdown(c->fd, c->shut);
      if (c->timed.exchange(false)) --timed_;
    }
  }
}

}  // namespace tl::cached
