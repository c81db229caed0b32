#include "task/job.h"

#include "support/text/text.h"

namespace task {

std::vector<std::string> ReplaceFileDirInArgs(std::span<const std::string_view> args, std::string_view filedir) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::string_view arg : args) out.push_back(text::ReplaceAll(arg, task::kFileDirPlaceholder, filedir));
  return out;
}

Job MakeJob(const task::Interpreter& row, std::string_view context, std::string_view folder) {
  const std::string filedir = std::string(folder) + "/";
  const task::ContextArguments& args = row.ArgumentsFor(context);
  Job job;
  job.scriptFile = filedir;
  job.scriptFile += row.scriptFileName;
  job.runArgs = ReplaceFileDirInArgs(args.run, filedir);
  job.probes = ReplaceFileDirInArgs(row.probes, filedir);
  job.checkArgs = ReplaceFileDirInArgs(args.check, filedir);
  job.program = std::string(row.name);
  return job;
}

}  // namespace task
