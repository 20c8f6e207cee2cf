#pragma once
// How a detached proxy worker ends when it is asked to (SIGTERM, as sent by
// `proxy stop`): like the watchdog's end, with a last statistics flush.

namespace pelko::app {

// From now on SIGTERM makes this process persist the traffic it counted and
// has not saved yet (one bounded flush), then exit with code 0. The signal is
// taken on a context of the process's runtime.
void end_worker_on_terminate();

}  // namespace pelko::app
