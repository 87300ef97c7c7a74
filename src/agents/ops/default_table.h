// The workspace's complete set of named operations. Every registry of the
// workspace is filled by RegisterDefaultOps once, before it is shared, and
// publishes the same ids, summaries, flags and schemas.
//
// Operations whose subject is not in this program yet are registered all
// the same, so that agents see the whole table; their handlers answer
// `unsupported` "operation_not_available".
#pragma once

#include <string_view>

#include "agents/ops/registry.h"

namespace zolvex::ops {

// Fills the registry with the whole table: the groups below in this
// order, the asset bind after the canvas edits, then the remaining rows.
// Each row is stored under its id, so filling a registry twice leaves the
// second registration's rows.
void RegisterDefaultOps(Registry& registry);

// The groups of the table. Each registers its rows with their summaries,
// flags and schemas; the handlers of subjects not in this program answer
// NotAvailableHandler's refusal until the group's own handlers replace it.
void RegisterZadavuEditOps(Registry& registry);           // node move and delete, edge delete
void RegisterAgentGuideOp(Registry& registry);            // agent.guide
void RegisterModelCatalogOp(Registry& registry);          // model.catalog
void RegisterGenerationEstimateOp(Registry& registry);    // generation.estimate
void RegisterMediaOps(Registry& registry);                // media review, overview, inspect, check
void RegisterSkillOps(Registry& registry);                // catalogue, reads, script run
void RegisterSkillMarketOps(Registry& registry);          // market search and reads
void RegisterSkillPublishingOps(Registry& registry);      // draft, publication prepare and status
void RegisterProjectSearchOps(Registry& registry);        // project.media / project.zadavu search
void RegisterZadavuTimelineOps(Registry& registry);       // timeline update, render, deliver
void RegisterZadavuNodeConfigureOps(Registry& registry);  // zadavu.node.configure
void RegisterZadavuNodesBatchOps(Registry& registry);     // nodes configure and get
void RegisterStoryboardPreparation(Registry& registry);   // zadavu.script.prepare

// The handler of an operation whose subject is not in this program: every
// call fails `unsupported` "operation_not_available" (the chain also
// reaches kErrNotBuilt).
Handler NotAvailableHandler(std::string_view op_id);

}  // namespace zolvex::ops
