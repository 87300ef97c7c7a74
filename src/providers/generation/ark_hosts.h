// The hosts of Volcengine Ark and BytePlus Ark in one place: the public
// inference hosts of the two home regions, the API domains under which any
// "ark." host belongs to BytePlus, and the OpenAPI control-plane domains of
// the asset library. Regions beginning with "ap-" are served by BytePlus.
#pragma once

#include <array>
#include <string_view>

namespace zolvex::generation {

// Inference: Volcengine's Beijing region and BytePlus's Southeast Asia one.
inline constexpr std::string_view kVolcengineArkHost = "ark.cn-beijing.volces.com";
inline constexpr std::string_view kBytePlusArkHost = "ark.ap-southeast.bytepluses.com";

// BytePlus's two API domains (inference and OpenAPI).
inline constexpr std::array<std::string_view, 2> kBytePlusDomains = {".bytepluses.com",
                                                                     ".byteplusapi.com"};

// The control plane of a region is "ark.<region>" under one of these.
inline constexpr std::string_view kVolcengineControlPlaneDomain = "volcengineapi.com";
inline constexpr std::string_view kBytePlusControlPlaneDomain = "byteplusapi.com";
// Region prefix of the BytePlus control plane.
inline constexpr std::string_view kBytePlusRegionPrefix = "ap-";

}  // namespace zolvex::generation
