#pragma once

namespace pelko::app {

// Tells the worker code which handlers serve browser connections.
void install_worker_entries();

}  // namespace pelko::app
