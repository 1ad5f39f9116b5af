#pragma once
// Maximum flow by breadth-first augmenting paths, and feasibility of a
// circulation whose edges carry lower and upper bounds. Card-knowledge checks
// only need the yes-or-no answer, so the search stops as soon as the required
// flow is routed.

#include <cstdint>
#include <vector>

namespace qm::max_flow {

class FlowNetwork {
public:
    explicit FlowNetwork(int nodes = 0);

    int add_node();
    int node_count() const { return static_cast<int>(head_.size()); }
    // Adds a directed edge with the given capacity (at least 0) and its
    // residual twin.
    void add_edge(int from, int to, int64_t capacity);

    // Routes flow from source to sink until `limit` is reached or no
    // augmenting path is left; returns the flow routed by this call. Each
    // path carries its bottleneck, never more than what is still required.
    int64_t max_flow(int source, int sink, int64_t limit);

private:
    struct Edge {
        int to;
        int next;
        int64_t capacity;
    };
    std::vector<int> head_;
    std::vector<Edge> edges_;
    std::vector<int> parent_edge_;
    std::vector<int> queue_;
};

// A network whose edges have lower and upper bounds. feasible() answers
// whether some flow meets every bound with conservation at every node.
class Circulation {
public:
    explicit Circulation(int nodes = 0);

    int add_node();
    int node_count() const { return static_cast<int>(excess_.size()); }
    // 0 <= lower <= upper.
    void add_edge(int from, int to, int64_t lower, int64_t upper);
    bool feasible();

private:
    FlowNetwork network_;
    std::vector<int64_t> excess_;
};

}  // namespace qm::max_flow
