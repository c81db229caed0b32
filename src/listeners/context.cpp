/*
 * Joins the base folder and the fixed state file name with one slash.
 */
#include "listeners/context.h"

#include "model/stateFile.h"

namespace listeners {

std::string TaskContext::StatePath() const { return baseFolder + "/" + std::string(model::kStateFileName); }

}  // namespace listeners
