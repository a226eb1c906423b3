// Installing a received attachment list on nested objects: one visit per
// object, so the cost grows linearly with the nesting depth.

#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"

#include <benchmark/benchmark.h>

namespace
{

using Zyn::YString;
using Zyn::JSON::YObject;

YObject Chain(int depth)
{
    YObject object;
    object.Set<YString>("blob", "BinaryIndex-0");
    if (depth > 0)
        object.Set<YObject>("child", Chain(depth - 1));
    return object;
}

void BM_SetDataNested(benchmark::State& state)
{
    YObject top = Chain(static_cast<int>(state.range(0)));
    const YObject::AttachmentListPtr list = boost::make_shared<Zyn::JSON::AttachmentList>();
    list->emplace_back(YString(), boost::make_shared<Zyn::Memory::YHeap<unsigned char>>(16));
    for (auto _ : state)
        top.SetData(list);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SetDataNested)->RangeMultiplier(2)->Range(64, 1024)->Complexity();

} // namespace
