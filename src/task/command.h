#pragma once

// The command handler: one task from request to answer, as a straight line of stages.

#include "support/errors/result.h"
#include "http/exchange.h"
#include "task/answer.h"
#include "task/context.h"
#include "task/run.h"

namespace task {

/// Takes one task from request to answer, in this order: decode and validate (decode.h), the
/// workspace (workspace.h), the version check, the script body, the run (run.h), the result
/// (result.h) and the answer (answer.h). `ctx` carries the registered, empty transaction
/// identifier; from the decoding on, the request's is used. The error is the task's error answer,
/// which the listener turns into its coded error response; a failed version check, a run and
/// every step that started an interpreter answer with a result. The script folder's removal is
/// handed to the context's clean-up on every way out, to run after the answer is written. `hook`
/// is for tests (see StepHook).
errors::Result<ResponsePtr> Handle(const TaskContext& ctx, http::Request& request, const StepHook& hook = {});

}  // namespace task
