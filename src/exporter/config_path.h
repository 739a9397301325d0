#pragma once
// Where the configuration file lives unless --config names another one. The
// probe configuration is read from here whatever --config says, so both
// readings name this one constant.

namespace exporter {

inline constexpr const char* kDefaultConfigFile = "/etc/varn-exporter/pellor.yaml";

}  // namespace exporter
