// Everything of launch plans in one include.
#pragma once

#include "burrowkit/preflight/authorized_plan.hpp"
#include "burrowkit/preflight/escalation.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "burrowkit/preflight/preflight_error.hpp"
