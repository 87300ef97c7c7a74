// The rules behind ClassifyText and ClassifyError: the message rules, the
// specialisations of a classified failure and the specialised texts
// (moderation, reference audio, task constraints, the VOD image service,
// reference preparation). Internal to the failure package; declared here so
// the classifiers and the tests share one set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/failure/failure.h"
#include "providers/failure/patterns.h"
#include "providers/failure/prepared.h"
#include "providers/failure/prepared_fields.h"
#include "providers/failure/provider_text.h"

namespace zolvex::failure {

struct Copy {
  std::string reason;
  std::string action;
};

// NormalizeFailure of a failure the caller goes on to return, without
// moving it in and out.
void NormalizeInPlace(Failure& f);

// ClassifyText of a text whose provider fields the caller has already read
// (ExtractProviderFields of the same text, trimmed or not), so they are not
// read twice.
Failure ClassifyText(std::string_view text, const ProviderFields& fields);
// The same over a prepared text, its codes looked up in `book`.
Failure ClassifyText(const PreparedText& text, const ProviderFields& fields, CodeBook& book);

// Message rules.
std::optional<FailureCategory> CategoryFromProviderMessage(std::string_view text);
bool ContainsContentSafety(std::string_view lower);
FailureCategory ModerationCategoryFromMessage(std::string_view lower);
bool IsNetworkText(std::string_view text);
bool IsMalformedText(std::string_view text);
bool IsDownloadText(std::string_view text);
bool IsCancelledText(std::string_view text);
bool IsResultsMissingText(std::string_view text);
bool ApplyTerminalMessageCategory(Failure& f, std::string_view text);
bool IsLocalDiskFullMessage(std::string_view text);
std::optional<Copy> OutboundPolicyCopy(std::string_view text);
FailureCategory MatchPersistedCategory(std::string_view text);
std::optional<Copy> UserFacingChineseCopy(std::string_view text);
bool IsActionableParameterCopy(std::string_view reason, std::string_view action);
// The text with every prompt echo (and what follows it) removed.
std::string WithoutPrompt(std::string_view text);

// Specialisations.
bool HasAuthoritativeProviderCode(const ProviderFields& p);
void RefineInvalidParams(Failure& f, const ProviderFields& p);
void SpecializeModeration(Failure& f, const ProviderFields& p);
void SpecializeThinkingToolChoice(Failure& f, const ProviderFields& p);
void SpecializeDurationRange(Failure& f, const ProviderFields& p);
void SpecializeMediaConstraints(Failure& f, const ProviderFields& p);
std::optional<Copy> ReferenceDurationCopy(std::string_view text);
std::optional<Copy> ReferenceMediaConstraintCopy(std::string_view text);

// Specialised texts.
std::optional<Failure> ModerationErrorCopy(std::string_view code, std::string_view message);
std::optional<Failure> PersistedModerationCopy(std::string_view stored);
std::optional<Copy> ReferenceAudioCopy(std::string_view text, bool known);
// (request id, task id) of a stored message's closing debug line.
std::pair<std::string, std::string> PersistedReferenceIDs(std::string_view stored);
std::optional<Copy> TaskConstraintCopy(std::string_view text);
std::optional<Copy> PersistedTaskConstraintCopy(std::string_view stored);
std::optional<Failure> VodImageErrorCopy(std::string_view code, std::string_view message);
bool GenericVODCode(std::string_view code);
std::optional<Failure> PersistedReferencePreparationFailure(std::string_view stored);
// The three reference preparation codes.
bool IsReferencePreparationCode(std::string_view code);
std::optional<Copy> ReferencePreparationCopy(std::string_view code);

// The same rules over a prepared reading, as the classifiers call them:
// each gives what its form above gives for the same text, without folding,
// sanitising or deriving again what the reading already holds.
std::optional<FailureCategory> CategoryFromProviderMessage(const FoldedText& text);
bool IsNetworkText(const FoldedText& text);
bool IsMalformedText(const FoldedText& text);
bool IsCancelledText(const FoldedText& text);
bool ApplyTerminalMessageCategory(Failure& f, const FoldedText& text);
bool IsLocalDiskFullMessage(const FoldedText& text);
std::optional<Copy> UserFacingChineseCopy(const FoldedText& text);
// Of the fields' message.
std::optional<Copy> UserFacingChineseCopy(PreparedFields& p);
std::string WithoutPrompt(const FoldedText& text);
void RefineInvalidParams(Failure& f, PreparedFields& p);
void SpecializeModeration(Failure& f, PreparedFields& p);
void SpecializeThinkingToolChoice(Failure& f, PreparedFields& p);
void SpecializeDurationRange(Failure& f, PreparedFields& p);
void SpecializeMediaConstraints(Failure& f, PreparedFields& p);
std::optional<Copy> ReferenceDurationCopy(const FoldedText& text);
std::optional<Copy> ReferenceMediaConstraintCopy(const FoldedText& text);
std::optional<Copy> ReferenceMediaConstraintCopy(const PreparedText& text);
std::optional<Copy> ReferenceAudioCopy(const FoldedText& text, bool known);
// ReferenceAudioCopy of a text whose sanitised form the caller holds.
std::optional<Copy> ReferenceAudioCopyOfSanitized(std::string_view sanitized, bool known);
std::pair<std::string, std::string> PersistedReferenceIDs(const FoldedText& stored);
// TaskConstraintCopy of a text already in lower case.
std::optional<Copy> TaskConstraintCopyOfLower(std::string_view lower);
std::optional<Copy> TaskConstraintCopyOfLower(const FoldedText& lower);
// ModerationErrorCopy of a code and a message already in lower case.
std::optional<Failure> ModerationErrorCopyOfLower(std::string_view lower_code,
                                                  const FoldedText& lower_message);
// VodImageErrorCopy of a code whose facts are known.
std::optional<Failure> VodImageErrorCopy(const CodeFacts& facts, std::string_view code,
                                         std::string_view message);

}  // namespace zolvex::failure
