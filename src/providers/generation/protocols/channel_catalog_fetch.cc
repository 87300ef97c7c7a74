/*
 * Loads a channel's model list and gives failures of the loading step a status and a reason word.
 * FetchChannelModelCatalog checks the login, lets the resolver complete the request, and offers a
 * named protocol to the module lister; if that declines, the catalogue loader runs over the fetch
 * port. ChannelCatalogBytesFetcher builds such a port and wraps a failed send in a
 * CatalogFetchError. MapChannelModelCatalogError unwraps it, and ChannelModelsUpstreamError
 * chooses the reason from the cause.
 */
#include "providers/generation/protocols/channel_catalog_fetch.h"

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/url.h"
#include "system/channelurl/join.h"

namespace zolvex::generation {
namespace {

constexpr auto kCatalogTimeout = std::chrono::seconds(25);

// The text is searched as well as the error kind, because a timeout reported by another layer may
// arrive only as words.
bool ReportsTimeout(const Error& error) {
  if (error.Is(kErrDeadlineExceeded)) return true;
  std::string text = ToLowerAscii(error.Text());
  return text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
}

}  // namespace

// The status is repeated as the code. Several different failures share 502, so the reason word is
// what tells them apart.
AppError CatalogError(int status, std::string reason, std::string message,
                      std::optional<Error> cause) {
  AppError e;
  e.status = status;
  e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  e.cause = std::move(cause);
  return e;
}

// The order of the checks matters. A timeout wins over an HTTP status, so an error whose text says
// "Request Timeout" becomes 504 whatever its status. An AppError found next keeps its own status
// and reason, and only an error with no HTTP reply behind it is called a network failure.
Error ChannelModelsUpstreamError(const Error& error) {
  if (ReportsTimeout(error)) {
    return CatalogError(504, "catalog_timeout", "读取模型目录超时，请检查渠道地址和网络后重试",
                        error);
  }
  if (const AppError* app = FindAppError(error)) return *app;
  const auto* http = error.As<failure::HTTPError>();
  if (http == nullptr) {
    return CatalogError(502, "catalog_network_failed", "连接模型服务失败，请检查渠道地址和网络",
                        error);
  }
  switch (http->status_code) {
    case 401:
    case 403:
      return CatalogError(502, "catalog_auth_failed",
                          "模型服务鉴权失败，请检查 API Key 或服务商访问权限", error);
    case 404:
      return CatalogError(502, "catalog_unsupported",
                          "模型服务未提供此模型目录接口，请核对地址或手动添加模型", error);
    case 405:
    case 501:
      return CatalogError(502, "catalog_unsupported", "模型服务不支持读取模型目录，请手动添加模型",
                          error);
    case 429:
      return CatalogError(502, "catalog_rate_limited", "模型服务请求过于频繁或额度不足", error);
    default: {
      // The HTTPError link's own text is its user message.
      std::string text;
      // Looks for the link that itself holds the HTTPError, since outer links may add text of
      // their own. If that link has no message, the whole error's text is used.
      error.Walk([&](const Error& link) {
        if (link.OwnDetail<failure::HTTPError>() == nullptr) return false;
        text = link.Message();
        return true;
      });
      return CatalogError(502, "catalog_upstream_failed", text.empty() ? error.Text() : text,
                          error);
    }
  }
}

Error MapChannelModelCatalogError(const Error& error) {
  if (const auto* fetch = error.As<modelcatalog::CatalogFetchError>()) {
    // Without a recorded cause the wrapper itself is classified.
    return ChannelModelsUpstreamError(fetch->cause ? *fetch->cause : error);
  }
  if (error.As<modelcatalog::CatalogJSONError>() != nullptr) {
    return CatalogError(502, "catalog_response_invalid",
                        "模型目录响应格式不兼容，需要 OpenAI data 数组或 Gemini models 数组",
                        error);
  }
  if (error.As<modelcatalog::CatalogUpstreamRejectedError>() != nullptr) {
    return CatalogError(502, "catalog_upstream_rejected", "模型服务返回失败，请检查渠道配置",
                        error);
  }
  // Other kinds pass unchanged, so an AppError raised earlier keeps its status and reason.
  return error;
}

modelcatalog::CatalogFetcher ChannelCatalogBytesFetcher(CatalogRequestSender send,
                                                        const outbound::TargetPolicy* policy) {
  // The policy is held as a plain pointer and must outlive the returned fetcher; null selects the
  // free validation function.
  return [send = std::move(send), policy](
             const Context& ctx, std::string_view base_url, std::string_view format,
             std::string_view api_key,
             const std::vector<outbound::OutboundHeader>& headers) -> zolvex::Result<std::string> {
    Context bounded = ctx.WithTimeout(kCatalogTimeout);
    std::string url = ChannelCatalogURL(base_url, format);
    // A failure here is reported as a 400 about the address. The check uses a background context,
    // so the caller's cancellation and the time limit do not reach it.
    auto checked = policy != nullptr
                       ? policy->ValidateOutboundURLContext(Context::Background(), url)
                       : outbound::ValidateOutboundURLContext(Context::Background(), url);
    if (!checked) {
      return Fail(
          CatalogError(400, "catalog_address_invalid", checked.error().Text(), checked.error()));
    }
    if (url.empty()) return Fail(CatalogError(400, "invalid_argument", "模型服务地址无效"));
    outbound::HttpRequest request;
    request.method = "GET";
    request.url = url;
    // The Gemini key has a header of its own, which is also listed as secret. Any other format, a
    // blank one included, gets a bearer token.
    if (format == "gemini") {
      request.headers.Set("x-goog-api-key", std::string(api_key));
      request.secret_headers.push_back("x-goog-api-key");
    } else {
      request.headers.Set("Authorization", "Bearer " + std::string(api_key));
    }
    outbound::ApplyOutboundHeaders(&request, headers);
    // Calling an empty std::function would throw, so a missing sender is turned into an ordinary
    // fetch error. Status 0 stands for "no HTTP reply".
    if (!send) {
      return Fail(
          modelcatalog::CatalogFetchError{0, Error::New("provider transport is not available")}
              .ToError());
    }
    auto body = send(bounded, std::move(request));
    if (!body) {
      const auto* http = body.error().As<failure::HTTPError>();
      return Fail(
          modelcatalog::CatalogFetchError{http ? http->status_code : 0, body.error()}.ToError());
    }
    return body;
  };
}

zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>> FetchChannelModelCatalog(
    const Context& ctx, std::string_view user_id, const ChannelCatalogPorts& ports,
    ChannelModelsRequest request) {
  if (Trim(user_id).empty()) return Fail(CatalogError(401, "unauthorized", "请先登录"));
  // The request is a copy, so what the resolver fills in stays within this call. It must run
  // first, because the protocol, address and key are read from the request below.
  if (ports.resolve) {
    if (auto resolved = ports.resolve(ctx, request); !resolved) return Fail(resolved.error());
  }
  if (std::string protocol = Trim(request.protocol); !protocol.empty() && ports.module_models) {
    auto listed = ports.module_models(ctx, protocol, channelurl::CleanBase(request.base_url),
                                      Trim(request.api_key));
    // A list or an error from the module is final and returned as it is; only nullopt goes on to
    // the models endpoint.
    if (listed) return std::move(*listed);
  }
  auto headers = outbound::NormalizeOutboundHeaders(request.headers);
  if (!headers) return Fail(headers.error());
  auto items =
      modelcatalog::LoadChannelModelCatalog(ctx, ports.fetch, request.base_url, request.api_format,
                                            request.api_key, *headers, ports.extras);
  if (!items) return Fail(MapChannelModelCatalogError(items.error()));
  return items;
}

}  // namespace zolvex::generation
