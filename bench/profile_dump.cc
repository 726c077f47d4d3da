// Linked into `server` only in a profile-generating build (ZARN_PROFILE=GENERATE): the training
// run of scripts/build_release.sh ends the server with SIGTERM, and a program ended by a signal
// writes none of the counts it gathered.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

extern "C" void __gcov_dump(void);

namespace {

struct DumpOnTerm {
  DumpOnTerm() {
    // Blocked before main starts a thread, so every thread inherits it and only the waiter
    // below takes the signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      sigwait(&set, &sig);
      __gcov_dump();
      _exit(0);
    }).detach();
  }
};

const DumpOnTerm dumpOnTerm;

}  // namespace
