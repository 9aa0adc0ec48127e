// Tables that a listing adds to once per entry, kept flat because one folder may hold a million
// names: a slot of a pointer per node (and some free slots), where a node-based hash map pays a
// node and a bucket, about 40 bytes, per entry.
//
// Threads: TNodeRegistry has a lock of its own (nodes come and go on any thread); a TNameTable
// belongs to one listing and is guarded like it, by the tree's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvo {

class TFileInfo;

// Every node with a handle, from its construction to its destruction. Handles come from one
// counter, so the live ones lie in runs: they are kept by handle in pages of kPageSlots slots,
// and a page goes with its last node.
class TNodeRegistry {
public:
  void Insert(uint32_t aHandle, TFileInfo* aNode);
  void Erase(uint32_t aHandle);
  TFileInfo* Find(uint32_t aHandle) const;

private:
  static constexpr uint32_t kPageSlots = 256;
  struct TPage {
    std::array<TFileInfo*, kPageSlots> FSlots{};
    uint32_t FUsed = 0;
  };
  mutable std::mutex FLock;                                    // guards FPages
  std::unordered_map<uint32_t, std::unique_ptr<TPage>> FPages; // by handle / kPageSlots
};

// The entries of one listing by name, compared with SameNameAscii, one node a name: open
// addressing with linear probing over a power-of-two table kept at most three quarters full.
class TNameTable {
public:
  TFileInfo* Find(std::u16string_view aName) const;
  // Adds aNode, unless a node of its name is here: returns the node the name now finds.
  TFileInfo* Insert(TFileInfo* aNode);
  // Takes aNode out when it is the one its name finds.
  void Erase(const TFileInfo* aNode);
  size_t Size() const { return FCount; }

private:
  // The slot holding aName, or the free slot where its run of slots ends.
  size_t SlotOf(std::u16string_view aName) const;
  size_t Home(std::u16string_view aName) const;
  void Grow();

  std::vector<TFileInfo*> FSlots; // null: free
  size_t FCount = 0;
};

} // namespace zelvo
