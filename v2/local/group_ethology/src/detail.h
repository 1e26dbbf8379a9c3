#pragma once
// Plain left-to-right statistics the comparison's reply and tests share.
#include <span>

namespace zorvela::group_ethology::detail {

double plain_mean(std::span<const double> v);
// Squared deviations over the count (not count - 1); 0 for one value or none.
double population_std(std::span<const double> v);

}  // namespace zorvela::group_ethology::detail
