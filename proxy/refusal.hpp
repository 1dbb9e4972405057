// Every refusal the service answers a caller with: a status and a fixed message for the user.
#pragma once

#include <string_view>

namespace proxy {

struct refusal {
  unsigned status;
  std::string_view message;

  friend bool operator==(const refusal&, const refusal&) = default;
};

namespace refusals {
inline constexpr refusal unknown_endpoint{404, "Unknown translation endpoint"};
inline constexpr refusal not_logged_in{401, "请先登录Tovrin"};
inline constexpr refusal lookup_failed{502, "无法读取翻译模型部署信息"};
inline constexpr refusal lookup_status{502, "无法读取当前用户的翻译模型部署信息"};
inline constexpr refusal lookup_malformed{502, "翻译模型部署信息格式错误"};
inline constexpr refusal deployment_gone{404, "翻译模型部署已变更，请重新选择已部署模型"};
inline constexpr refusal not_ready{409, "所选翻译模型尚未就绪"};
inline constexpr refusal api_url_invalid{409, "翻译模型接口地址无效"};
inline constexpr refusal api_url_not_lan{409, "翻译模型没有有效的Quelmar局域网地址"};
inline constexpr refusal upstream_unreachable{502, "Tovrin无法连接所选Quelmar的翻译模型"};
} // namespace refusals

} // namespace proxy
