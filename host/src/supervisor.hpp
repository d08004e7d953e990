// The Agent supervisor: paths and slots, generations, the Supervisor's
// operations, stopping, and the status bookkeeping the status caches read.
#pragma once

#include "supervisor/generation.hpp"      // IWYU pragma: export
#include "supervisor/paths.hpp"           // IWYU pragma: export
#include "supervisor/status_revision.hpp" // IWYU pragma: export
#include "supervisor/status_sources.hpp"  // IWYU pragma: export
#include "supervisor/supervisor.hpp"      // IWYU pragma: export
