// One remote offer's change in a full offer list: look-up and replacement by
// id (what a repeated "file_offer" costs), and an add with its removal.
#include <benchmark/benchmark.h>

#include <string>

#include "app/signalling/offer_list.h"

namespace pelorvane::app {
namespace {

OfferList filled(size_t n) {
  OfferList list;
  for (size_t i = 0; i < n; ++i) {
    auto o = std::make_shared<FileOffer>();
    o->ID = "offer_" + std::to_string(i);
    o->FileName = "file.bin";
    o->OwnerID = "peer-" + std::to_string(i % 4);
    list.Add(std::move(o));
  }
  return list;
}

void BM_OfferReplace(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  OfferList list = filled(n);
  size_t i = 0;
  for (auto _ : state) {
    const std::string id = "offer_" + std::to_string(i++ % n);
    auto next = std::make_shared<FileOffer>(*list.Find(id));
    next->FileSize++;
    benchmark::DoNotOptimize(list.Replace(std::move(next)));
  }
}
BENCHMARK(BM_OfferReplace)->RangeMultiplier(8)->Range(64, 4096);

void BM_OfferAddRemove(benchmark::State& state) {
  OfferList list = filled(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto o = std::make_shared<FileOffer>();
    o->ID = "offer_new";
    o->OwnerID = "peer-9";
    list.Add(o);
    benchmark::DoNotOptimize(list.CountOwnedBy("peer-9"));
    list.Remove("offer_new");
  }
}
BENCHMARK(BM_OfferAddRemove)->RangeMultiplier(8)->Range(64, 4096);

}  // namespace
}  // namespace pelorvane::app
