#include "task/context.h"

#include "identical/state_file.h"

namespace task {

std::string TaskContext::StatePath() const { return baseFolder + "/" + std::string(identical::kStateFileName); }

}  // namespace task
