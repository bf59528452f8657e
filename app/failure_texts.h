// The user's words for the engine's failure reasons: the one table that maps each reason key of
// the engine's status (FailureKey in the engine) to Chinese. A reason the engine learns later
// needs a line here; app_test reads the engine's own list of reasons and fails for one without.
#pragma once

#include <QString>
#include <optional>

#include "app/engine_status.h"
#include "engine/proxy_engine.h"
#include "platform/text.h"

namespace varnelo {

// The reason in Chinese, with "{proxy}" replaced by `proxy` ("IP:端口"); nullopt for a key the
// table does not have.
std::optional<QString> FailureTextZh(const QString& key, const QString& proxy = {});

// A failure as the window shows it: the Chinese text (the engine's own words for a reason without
// one), then, with `withDetail`, its detail in brackets when there is one.
QString DescribeFailure(const StatusFailure& failure, const QString& proxy, bool withDetail);

// The second line of the "设置上游代理失败" box: why the last check of the proxy failed, in
// Chinese; empty when the status says nothing about it (no check, or it succeeded).
QString ProxyRefusalReason(const EngineStatus& status);

}  // namespace varnelo

namespace varnelo {

// "\r\n" and the reason of the engine's last proxy check (code page 936), for the box that says
// the proxy was not taken; "" when the engine does not say why.
Text ProxyRefusalLine(ProxyEngine& engine);

}  // namespace varnelo
