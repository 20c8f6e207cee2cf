#pragma once
// The curl thread, which runs every transfer of the upstream HTTP client on
// one libcurl multi handle. Used by the client only.

#include <memory>

namespace pelko::proxy_server {

struct Transfer;

// The curl thread, started on first use. A submitted transfer's handler is
// completed on its executor once the transfer ends; a cancelled one answers
// Aborted; a resumed one goes on with an upload it had paused. Should the
// thread end, every request it had fails and the next one starts another.
void submit_transfer(std::shared_ptr<Transfer> t);
void resume_transfer(std::shared_ptr<Transfer> t);
void cancel_transfer(std::shared_ptr<Transfer> t);

}  // namespace pelko::proxy_server
