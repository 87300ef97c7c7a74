// The self-updater's fixed errors and how a failure is worded for the page.
//
// Every error the updater shows is one of a closed set of Chinese texts.
// Callers compare with Is() along the chain; a network failure (NetFailure)
// answers Is() for its public error while it keeps the underlying cause for
// the update log only, so no transport detail, path or address reaches the
// user.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

inline const Error kErrUpdatesDisabled = Error::New("自动更新未开启");
inline const Error kErrBusy = Error::New("已有更新操作正在进行");
inline const Error kErrNoUpdate = Error::New("没有可下载的更新");
inline const Error kErrNotStaged = Error::New("更新尚未准备好安装");
inline const Error kErrFeedUnverified = Error::New("更新信息无法验证");
inline const Error kErrCorrupted = Error::New("更新文件损坏或被篡改");
inline const Error kErrNoPlatformArtifact = Error::New("没有适合当前系统的更新包");
inline const Error kErrUnsupported = Error::New("当前系统不支持自动更新");
inline const Error kErrNotNewer = Error::New("更新源版本不是更新的版本");
inline const Error kErrNetworkIdle = Error::New("网络长时间没有响应");
inline const Error kErrInvalidArchive = Error::New("更新包格式无效");
inline const Error kErrInstallFailed = Error::New("安装更新失败");
inline const Error kErrConfigIncomplete = Error::New("更新配置不完整");
inline const Error kErrInstallLocked = Error::New("已有更新正在安装");
inline const Error kErrMissingExecutable = Error::New("更新包缺少可执行文件");
inline const Error kErrHTTPSRequired = Error::New("更新地址必须使用 HTTPS");
inline const Error kErrTooManyRedirects = Error::New("重定向次数过多");
// A package whose programs say the version already installed: installing
// it would put a second copy of that version beside the first.
inline const Error kErrSameAsInstalled = Error::New("更新包中的程序与已安装的版本相同，未安装");
inline const Error kErrPrepareTimeout = Error::New("准备更新超时，请重试；当前版本未被替换。");

inline const Error kErrNetworkUnstable = Error::New("网络不稳定，已保留下载进度");
inline const Error kErrProxyUnreachable = Error::New("连不上代理，请检查代理软件");
inline const Error kErrServerUnreachable = Error::New("连不上更新服务器，请检查网络");
inline const Error kErrTLSFailed = Error::New("安全连接失败，请检查代理设置");
inline const Error kErrServerUnavailable = Error::New("更新服务器暂时不可用");
inline const Error kErrConnectionLost = Error::New("网络连接中断");

// The transfer failures in the order a wrapped failure is matched.
inline const std::array<Error, 6> kPublicNetworkErrors = {
    kErrNetworkUnstable, kErrProxyUnreachable,  kErrServerUnreachable,
    kErrTLSFailed,       kErrServerUnavailable, kErrConnectionLost};

// The texts shown for a feed or file that fails its checks, and for
// anything the user cannot act on.
inline constexpr char kCorruptedText[] = "更新文件损坏或被篡改。";
inline constexpr char kRetryLaterText[] = "无法完成更新，请稍后重试。";

// A network failure of a transfer: what the user is told, what happened,
// and whether another try may help.
struct NetFailure {
  Error public_error;
  std::optional<Error> cause;
  bool retryable = false;
};

// The failure as an Error: its text is the public error's, Is() finds the
// public error (not the cause), As<NetFailure>() finds the record.
Error NewNetFailure(const Error& public_error, std::optional<Error> cause, bool retryable);
// What a log line says of a failure: the cause of a network failure when it
// has one, else the error's own text.
std::string FailureCauseText(const Error& error);
// The first of kPublicNetworkErrors the error is, or nullopt.
std::optional<Error> PublicNetworkError(const Error& error);

// The user text of an error (nullopt: no error).
std::string PublicError(const std::optional<Error>& error);
// The error handed back to callers: a fixed error itself where the error is
// one, else a new error whose text is PublicError of it.
std::optional<Error> WrapPublic(const std::optional<Error>& error);

}  // namespace zolvex::desktopupdate
