// The daemon's connection server: a fixed set of worker threads, each with
// the connections given to it, serves every connection one request at a
// turn and never waits on a client, so that whatever one user sends, however
// often, and wherever it hangs up, the others are served at once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "prompt.h"
#include "request.h"
#include "store.h"
#include "users.h"

namespace tl::cached {

// Worker threads, and every thread the server runs (beside the caller's of
// Run, and the prompts'): the workers, the range look-up and the ticks.
inline constexpr int kWorkers = 32;
inline constexpr int kServerThreads = kWorkers + 2;
// Connections the kernel holds for accept. Beyond them a connecting process
// waits in connect, the waiters in turn, so that another user's connection
// stands behind no long queue of one user's flood.
inline constexpr int kListenBacklog = 64;

struct ServerOptions {
  int workers = kWorkers;
  std::chrono::milliseconds messageTimeLimit = kMessageTimeLimit;
};

// What a connection costs where every connection waits (Run, the accept):
// the accept, its SO_PEERCRED and the count of its uid's connections and of
// the users its uid's subordinate ranges are known to give (KnownUsersOf);
// one over a share (ConnectionCount) is closed there. Everything slower
// (IdentifyPeer: its /proc reads) is the first turn of the connection on its
// worker, and a look-up of subordinate ranges not kept (KeptUsersOf) is
// made on a thread of its own. What waits at the listener is taken at once
// and handed on a user at a time, the user given fewest first, so that one
// user's flood of connections waits behind each other user's next one. The
// workers take the connections in turn.
// A message is read as it comes, and a reply written as the client takes
// it, neither waited on: a message begun must be whole, and a reply taken,
// within messageTimeLimit, or the connection ends (a set whose payload is
// cut short gets UXC_IO_ERROR first); between messages a connection may
// stay idle for ever. A prompt request takes a place (PromptPlaces::Take)
// in its turn and, unless its requester has hung up by then, waits for its
// prompt on a thread of its own.
class ConnectionServer {
 public:
  ConnectionServer(Store& store, PromptPlaces& prompts, ConnectionCount& connections, ServerOptions options = {});
  // Stops the workers, cancels the prompts still asked and waits for them,
  // and closes every connection.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // False when the server could not be set up (no epoll or thread).
  bool ready() const { return ready_; }

  // Takes the connections of a listening socket (made non-blocking here)
  // until stop is readable. When accept finds every descriptor taken, the
  // listener rests until a connection ends, or a second passes (a limit of
  // the whole system).
  void Run(int listener, int stop);
  // Serves a connection whose peer is known and counted nowhere (tests).
  void Serve(int fd, const Peer& peer);

 private:
  struct Connection;
  struct Worker;
  struct PromptJob;
  enum class Got { kMessage, kMore, kEnd };
  enum class Known { kYes, kAwaited, kRefused };

  // Takes what waits at the listener; false when every descriptor is taken.
  bool Accept(int listener);
  // Gives a connection to the next worker.
  void Give(Connection* c, uint32_t events);
  void Started();
  void Work(Worker& w);
  void Turn(Connection* c);
  // Reads the connection's peer; the subordinate ranges that it needs and
  // that are not kept are looked up on the look-up thread first (kAwaited:
  // its turn comes again once they are).
  Known Identify(Connection* c);
  void LookUps();
  // Reads what has come of the connection's message; lingering, its first
  // read waits a moment for it.
  Got Read(Connection* c, bool linger = false);
  // Whether none of the worker's connections wants it now.
  bool Quiet(Worker& w);
  // Sends what is left of the replies: true once they are out; else the
  // connection waits for the client's taking them (armed) or has ended.
  bool Send(Connection* c);
  // Send, then the connection armed for its next message (or ended).
  void Flush(Connection* c);
  // The message served is wiped; what came past it, the start of the next
  // one, is kept.
  void Consume(Connection* c);
  // Armed for the next message, or for a turn at once when it has begun.
  void WatchForNext(Connection* c);
  // A prompt request: a place taken, then the prompt on a thread of its own.
  void Ask(Connection* c, const Request& r);
  void RunPrompt(std::shared_ptr<PromptJob> job);
  void Watch(Connection* c, uint32_t events);
  // Out of its worker's epoll while a prompt or look-up thread has it.
  void Unwatch(Connection* c);
  void End(Connection* c);
  // The connection has a message begun, or a reply going out, that must be
  // done by `until`; shut so (SHUT_RD, SHUT_RDWR) once past it (Tick).
  void Time(Connection* c, std::chrono::steady_clock::time_point until, int shut);
  void Untime(Connection* c);
  // Every quarter of the limit while anything is timed, on a thread of its
  // own: Tick, which ends what is past its time.
  void Ticks();
  void Tick(std::chrono::steady_clock::time_point now);

  Store& store_;
  PromptPlaces& prompts_;
  ConnectionCount& connections_;
  const ServerOptions options_;
  std::chrono::milliseconds tick_{250};
  bool ready_ = false;
  int stop_ = -1;   // eventfd: the workers end
  int freed_ = -1;  // eventfd: a connection ended while the listener rests
  std::atomic<bool> resting_{false};
  std::atomic<int> timed_{0};  // connections timed
  std::atomic<bool> ticking_{false};  // Ticks is awake
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};  // the worker the next connection goes to

  std::mutex mutex_;
  int running_ = 0;  // the server's threads that have started
  int asking_ = 0;   // prompt threads
  std::condition_variable asked_;  // either count changed
  // Range look-ups: one at a time (a source may answer slowly), away from
  // the workers.
  std::thread lookUps_;
  std::thread ticks_;
  std::deque<std::pair<Connection*, std::vector<uid_t>>> toLookUp_;
  std::condition_variable lookUp_;  // a look-up asked, or the end
  std::condition_variable timing_;  // timing begun, or the end
  bool stopping_ = false;
};

}  // namespace tl::cached
