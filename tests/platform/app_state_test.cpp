// The application's managed state, one value per type, whatever mix of types a program keeps:
// named types and types of internal linkage (each file's own state structs), added in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "platform/fake/fake.h"

namespace cinevo::test {
namespace aa {
template <int N>
struct Named {
  int id = N;
};
}  // namespace aa
namespace zz {
namespace {
template <int N>
struct Internal {
  int id = 100 + N;
};
}  // namespace
}  // namespace zz
namespace {

struct Kind {
  std::function<void(platform::App&)> add;
  std::function<int(platform::App&)> id;  // -1 when the value is gone
};

template <class T>
Kind kind() {
  return {[](platform::App& app) { app.manage(std::make_shared<T>()); },
          [](platform::App& app) {
            auto v = app.state<T>();
            return v ? v->id : -1;
          }};
}

std::shared_ptr<platform::App> make_app() {
  platform::AppContext context;
  context.product_name = "Cinevo";
  return std::make_shared<platform::fake::FakeApp>(std::move(context),
                                                   std::vector<std::string>{"cinevo"}, nullptr,
                                                   nullptr, nullptr);
}

TEST(AppState, EveryValueStaysFoundWhateverTypesAreAddedAfterIt) {
  // Named and internal types interleaved, as a program's plugins and files add theirs.
  const std::vector<std::pair<int, Kind>> kinds = {
      {0, kind<aa::Named<0>>()},        {100, kind<zz::Internal<0>>()},
      {1, kind<aa::Named<1>>()},        {101, kind<zz::Internal<1>>()},
      {2, kind<aa::Named<2>>()},        {102, kind<zz::Internal<2>>()},
      {3, kind<aa::Named<3>>()},        {103, kind<zz::Internal<3>>()},
      {4, kind<aa::Named<4>>()},        {104, kind<zz::Internal<4>>()},
  };
  for (const bool reversed : {false, true}) {
    auto app = make_app();
    std::vector<const std::pair<int, Kind>*> order;
    for (const auto& k : kinds) order.push_back(&k);
    if (reversed) std::reverse(order.begin(), order.end());
    for (std::size_t added = 0; added < order.size(); ++added) {
      order[added]->second.add(*app);
      for (std::size_t i = 0; i <= added; ++i)
        EXPECT_EQ(order[i]->second.id(*app), order[i]->first)
            << "after adding " << order[added]->first << (reversed ? " (reversed)" : "");
    }
    // state_or_create finds what is there instead of making another.
    EXPECT_EQ(app->state_or_create<zz::Internal<3>>(), app->state<zz::Internal<3>>());
    EXPECT_EQ(app->state_or_create<aa::Named<3>>(), app->state<aa::Named<3>>());
  }
}

}  // namespace
}  // namespace cinevo::test
