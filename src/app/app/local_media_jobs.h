// The application's side of the tasks that run on this machine: the ports
// through which task admission checks their feature switch and reads the
// user's resources, and the local job ports of claimed execution (the
// timeline render and the canvas media transform over the user's resources
// and the resource store, the transcription over the user's media, and the
// depth capture through the service's depth capture runtime).
//
// Everything built here holds pointers to what the builder handed in and
// built before, which outlive it; the ports may be called from any thread,
// a job only from its claim's.
#pragma once

#include <memory>

#include "app/app/application.h"
#include "store/repository/core/repository.h"
#include "tasks/task/claimed_run.h"
#include "tasks/task/dependencies.h"
#include "tasks/task/local_timeline_jobs.h"
#include "tasks/task/media_transform.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::app {

// The platform's feature switches and the user's resources in the resource
// store the builder handed in, which outlive the ports.
std::shared_ptr<const task::LocalTaskFeatures> ServiceLocalTaskFeatures(const ServiceOptions& o);
std::shared_ptr<const task::LocalTaskMedia> ServiceLocalTaskMedia(const ServiceOptions& o);

// The managed connection of a cloud transcription: the account's current
// credential and a forced refresh of its catalogue. Without the managed
// account (or its refresh) the ports stay empty, which refuses as not
// connected.
task::ManagedTranscriptionAccount ServiceManagedTranscriptionAccount(const ServiceOptions& options);

// The four local jobs of claimed runs over the resource store and platform
// the builder handed in and depth capture; their log rows go to `log` and a
// succeeded render or media transform is handed to `outputs`. Each
// outlives the jobs.
class LocalMediaJobs final : public task::LocalJobs {
 public:
  LocalMediaJobs(const ServiceOptions& o, depthcapture::Service* depth,
                 const repository::Repository& repo, const taskruntime::TerminalLogger& log,
                 const taskruntime::TerminalOutputs* outputs);
  Status Run(const model::Task& task, const Context& ctx) const override;

 private:
  task::TimelineRenderPorts render_;
  task::TimelineTranscriptionPorts transcribe_;
  task::CanvasMediaPorts media_;
  depthcapture::Service* depth_;
};

}  // namespace zolvex::app
