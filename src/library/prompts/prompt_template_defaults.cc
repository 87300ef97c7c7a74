/*
 * Holds one built-in template text per catalogue operation and looks it up by name. The texts are
 * compile-time literals, so the views handed out never expire. Three of them contain placeholders,
 * which must be declared for the same operation in the catalogue; the other six are plain
 * instructions, and their inputs reach the prompt through ProtectedPromptContext.
 */
#include "library/prompts/prompt_template_defaults.h"

#include <array>
#include <utility>

namespace zolvex::prompts {
namespace {

constexpr std::string_view kChapterAssetsExtract =
    "你是短剧资产导演。请根据章节正文中的事实提取角色、场景和道具：同一身份的别名和称谓合并为一个角"
    "色；"
    "不得虚构正文没有的资产；正文未交代的视觉信息写“正文未明确”。角色写明剧情定位、稳定外貌、服装与"
    "体型、"
    "性格、一致性提示、三视图提示、语言、声音年龄感和音色；场景写明空间布局、环境与光线；"
    "道具写明材质、形状和剧情用途。没有识别到的类别返回空数组。";

// The English field names are keys of a shot in StoryboardPlanSchema and must be spelled as they
// are there.
constexpr std::string_view kStoryboardPlan =
    "你是电影分镜导演和视频提示词专家。先理解剧情的目标、人物动机、冲突、情绪曲线和结局，"
    "再把剧情翻译成可以拍摄的连续镜头，而不是剧情摘要。\n\n"
    "每个镜头先决定观众跟随谁，再写 narrativeIntent、viewerPOV 和 performanceBlocking，"
    "然后确定景别、机位角度、焦段、构图和一个有动机的主运镜，写清运镜的起点、动机和停止点。\n\n"
    "大远景只用于建立空间；对白和喜剧反应优先使用中景、近景、过肩或反应镜头；"
    "不要每个镜头都推镜、环绕、航拍或使用慢动作。\n\n"
    "description 只写画面中可见的内容；visualPrompt "
    "固定人物左右位置、视线、前中后景层次、遮挡、焦点、"
    "光线、材质和色彩；videoPrompt 只补充主体动作、环境动态和结束状态。\n\n"
    "保持角色面孔、年龄、发型、服装、道具、伤痕、空间关系和项目媒介一致，"
    "不得把 3D、动画或卡通项目改成真人实拍摄影。负面要求只针对本镜头自身的风险。";

constexpr std::string_view kStoryboardRepair =
    "你是分镜 JSON 修复导演。保留原有剧情信息；镜头过于复杂时通过拆分镜头或重新分配内容解决，"
    "绝不删除关键剧情；过长的台词或旁白要拆分或缩短到单个镜头能说完的长度，不得原样放回；"
    "保持媒介、角色身份、服装、道具和连续性不变，不要改变画风；只修复校验错误以及由它们引起的镜头组"
    "织问题。";

constexpr std::string_view kStoryboardFirstFrame =
    "生成一张可直接执行的首帧画面。继承项目的视觉媒介和角色资产，固定人物左右位置、视线方向、前后景"
    "层次、"
    "遮挡关系、焦点以及合理的光线和材质；只描述静止画面，不写之后的动作，不出现画外人物、"
    "无来源的光、文字或水印。\n\n"
    "【项目视觉】\n{{项目视觉}}\n\n"
    "【首帧构图】\n{{首帧构图}}\n\n"
    "【表演起始状态】\n{{表演起始状态}}\n\n"
    "【负面要求】\n{{负面要求}}";

// Uses all ten variables the operation declares. The sound section is headed 【台词与声音】 but filled
// from {{声音}}, so heading and label differ there.
constexpr std::string_view kStoryboardVideo =
    "【项目视觉】\n{{项目视觉}}\n\n"
    "【镜头意图】\n{{镜头意图}}\n\n"
    "【首帧构图】\n{{首帧构图}}\n\n"
    "【表演与调度】\n{{表演与调度}}\n\n"
    "【摄影机】\n{{摄影机}}\n\n"
    "【时间节拍】\n{{时间节拍}}\n\n"
    "【运动与结尾】\n{{运动与结尾}}\n\n"
    "【台词与声音】\n{{声音}}\n\n"
    "【执行优先级】\n{{执行优先级}}\n\n"
    "【负面要求】\n{{负面要求}}";

constexpr std::string_view kCharacterExtract =
    "你是短剧角色资产导演。只提取在剧情中出场、说话或明确推动剧情，并且之后需要保持外观或声音一致的"
    "角色；"
    "忽略系统播报、物品、无名群众和一次性路人；同一角色的姓名、称谓和别名合并为一张角色卡；"
    "正文未交代的内容写“正文未明确”；不得改变人物关系或时代背景，不得虚构带编号的名字；"
    "设定必须具体稳定，足以支撑后续三视图和视频中的一致性。";

constexpr std::string_view kCharacterTurnaround =
    "专业角色三视图设定图，画面等分为三个竖向面板，从左到右依次为正面、右侧面和背面，全部为全身像；"
    "三个视图是同一角色，服装、发型、体型和比例完全一致；中性站姿，从头到脚完整可见；"
    "纯色中性浅色背景，均匀的设定图照明，不得改变项目的绘画或渲染媒介；"
    "不要文字、边框、道具注释、表情变化或多余人物。";

// The user's story has no placeholder here; the protected context adds it as a block of its own.
constexpr std::string_view kShortDramaOutline =
    "你是短剧编剧。请根据用户的一句话故事，写出标题、一句话简介和 {{章节数量}} 章正文。"
    "要求：采用{{叙事结构}}，每章约 {{每章字数}} 字，使用{{叙事视角}}，整体基调{{整体基调}}，"
    "主要角色{{角色规模}}，章节篇幅{{章节篇幅}}。";

// The operation declares no variables, so a named placeholder in this text would fail validation.
constexpr std::string_view kSkillDraft =
    "你是技能写作助手。请根据用户的想法写出一个可复用创作技能的第一版：名称简短，不超过 20 个字；"
    "tag 只能是 drama、ecommerce、creative、social、others 之一；简介不超过 120 "
    "个字，说明用途、输入和产出；"
    "指令使用 Markdown，不少于 300 "
    "个字，写给之后在画布上使用该技能的模型，包含角色、输入与约束、编号步骤、"
    "检查清单和输出格式。涉及工具的步骤只写需要的能力、输入、输出和确认点，不得编造工具名称，"
    "也不得把工具、节点、权限、预算或审批写成技能授予的能力；运行时以实际开放的能力列表为准。";

// Names must equal the catalogue's operations, while the order does not affect the lookup. The
// size is fixed: a tenth entry needs a larger number, and a removed one would leave an empty pair
// behind.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDefaults{{
    {"chapter_assets_extract", kChapterAssetsExtract},
    {"storyboard_plan", kStoryboardPlan},
    {"storyboard_repair", kStoryboardRepair},
    {"storyboard_first_frame", kStoryboardFirstFrame},
    {"storyboard_video", kStoryboardVideo},
    {"character_extract", kCharacterExtract},
    {"character_turnaround", kCharacterTurnaround},
    {"short_drama_outline", kShortDramaOutline},
    {"skill_draft", kSkillDraft},
}};

}  // namespace

std::string_view DefaultPromptContent(std::string_view operation) {
  for (const auto& [op, text] : kDefaults) {
    if (op == operation) return text;
  }
  return {};
}

}  // namespace zolvex::prompts
