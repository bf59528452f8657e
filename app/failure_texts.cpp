/*
 * Maps the engine's failure reason keys to Chinese sentences through one fixed table, and builds
 * the failure and proxy-check texts that other code shows. FailureTextZh is the only lookup into
 * the table. DescribeFailure and ProxyRefusalReason fall back to the engine's own text or detail
 * when the lookup finds nothing. ProxyRefusalLine reads the engine's current status JSON and
 * returns the refusal reason as a Text.
 */
#include "app/failure_texts.h"

#include <iterator>

#include "app/qt_text.h"

namespace varnelo {
namespace {

struct FailureWords {
    const char* key;
    const char* text;  // UTF-8; "{proxy}" stands for the proxy's "IP:端口"
};

// One line per reason key of the engine (and the check's own outcome for a malformed address).
constexpr FailureWords kFailureWords[] = {
    {"proxy_host_not_found", "找不到代理的主机名 {proxy}"},
    {"proxy_unreachable", "无法连接到代理 {proxy}"},
    {"proxy_timeout", "代理没有回应"},
    {"proxy_closed", "代理断开了连接"},
    {"proxy_not_socks5", "对方不是 SOCKS5 代理"},
    {"proxy_auth_refused", "账号或密码被代理拒绝"},
    {"proxy_method_unsupported", "代理要求的认证方式不受支持"},
    {"proxy_refused_request", "代理拒绝了连接请求"},
    {"destination_unreachable", "代理无法到达目标地址"},
    {"destination_refused", "目标拒绝了连接"},
    {"proxy_no_udp", "代理不支持 UDP"},
    {"proxy_command_unsupported", "代理不支持这类请求"},
    {"proxy_bad_reply", "代理的回应格式错误"},
    {"destination_unknown", "无法得知被捕获连接的目标地址"},
    {"self_loop", "已拒绝指向本程序自身的连接"},
    {"out_of_descriptors", "引擎的文件描述符已用完"},
    {"direct_connect_failed", "直接连接失败"},
    {"name_not_resolved", "域名无法解析"},
    {"fake_address_unknown", "域名的解析结果已过期，连接被拒绝"},
    {"udp_not_carried", "代理不转发 UDP：被捕获程序的 UDP 已被阻止，没有直接发出"},
    {"outsider_refused", "未被捕获的程序访问引擎的端口，已被拒绝"},
    {"engine_address_taken", "引擎的地址被其他程序占用，被捕获的连接已被拒绝"},
    {"socket_kind_refused", "被捕获程序的原始、ping 或 UDP-Lite 套接字已被拒绝：代理无法转发"},
    {"direct_packet_dropped", "被捕获程序将要直接发出的数据包已被丢弃"},
    {"resolver_daemon_refused", "被捕获程序对域名解析服务的连接已被拒绝（改为通过代理解析）"},
    {"fake_addresses_exhausted", "虚拟地址已全部占用，域名解析已回答失败"},
    {"not_from_capture", "不是捕获送来的流量，已被拒绝"},
    {"udp_associations_full", "引擎转发的 UDP 套接字已达上限，数据报已丢弃"},
    {"dns_tcp_connections_full", "引擎的 DNS 端口 TCP 连接已达上限，一个连接被拒绝"},
    {"proxy_address_malformed", "代理地址格式不正确"},
};

}  // namespace

// Linear search by exact key. The placeholder is replaced and the result trimmed, so an empty
// proxy leaves no trailing blank: "无法连接到代理 {proxy}" with proxy "" becomes "无法连接到代理".
std::optional<QString> FailureTextZh(const QString& key, const QString& proxy) {
    for (const FailureWords& words : kFailureWords) {
        if (key == QLatin1String(words.key)) {
            QString text = QString::fromUtf8(words.text);
            return text.replace(QLatin1String("{proxy}"), proxy).trimmed();
        }
    }
    return std::nullopt;
}

QString DescribeFailure(const StatusFailure& failure, const QString& proxy, bool withDetail) {
    QString text = FailureTextZh(failure.reason, proxy).value_or(failure.text);
    // The proxy's address alone says nothing the text does not say already.
    if (withDetail && !failure.detail.isEmpty() && failure.detail != proxy) {
        text += QStringLiteral(" (") + failure.detail + QLatin1Char(')');
    }
    return text;
}

// Returns empty when there is no check or the check succeeded. For an outcome without a table line
// it returns the check's detail, which may itself be empty.
QString ProxyRefusalReason(const EngineStatus& status) {
    if (!status.check || status.check->outcome == QLatin1String("ok")) return {};
    return FailureTextZh(status.check->outcome, status.check->upstream)
        .value_or(status.check->detail);
}

}  // namespace varnelo

namespace varnelo {

// A status that fails to parse, or an empty reason, yields an empty Text, so the box gets no
// second line. Otherwise CR LF comes first so that the reason starts its own line.
Text ProxyRefusalLine(ProxyEngine& engine) {
    const auto status = ParseEngineStatus(QByteArray::fromStdString(engine.StatusJson()));
    const QString reason = status ? ProxyRefusalReason(*status) : QString();
    return reason.isEmpty() ? Text() : "\r\n" + FromQString(reason);
}

}  // namespace varnelo
