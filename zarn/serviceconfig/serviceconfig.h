// SPDX-License-Identifier: Apache-2.0
// Marker kinds for parsed service configs.
//
// Config is what the channel's service-config parser produces; LoadBalancingConfig is what a
// balancing policy's ConfigParser produces. Both carry no data of their own: each has one private
// marker operation, so only types written to be one of them (they override it) can stand in.
// Values are immutable once made and shared as std::shared_ptr<const ...> between threads.
#ifndef ZARN_SERVICECONFIG_SERVICECONFIG_H_
#define ZARN_SERVICECONFIG_SERVICECONFIG_H_

namespace zarn::serviceconfig {

class Config {
 public:
  virtual ~Config();

 protected:
  Config() = default;

 private:
  virtual void isConfig() const = 0;
};

class LoadBalancingConfig {
 public:
  virtual ~LoadBalancingConfig();

 protected:
  LoadBalancingConfig() = default;

 private:
  virtual void isLoadBalancingConfig() const = 0;
};

}  // namespace zarn::serviceconfig

#endif  // ZARN_SERVICECONFIG_SERVICECONFIG_H_
