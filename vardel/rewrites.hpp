#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collections/small_stack.hpp"

namespace Vardel {

// Changes to an encoding that was written front to back, applied once it is
// complete: ranges of the written bytes are emitted as a list of pieces instead,
// each piece either new bytes or another range of the written bytes (with the
// changes inside that range applied). Ranges nest as the containers they cover
// do. The final encoding is assembled in one pass, so every written byte is
// copied at most once, however deep the changes nest.
class Rewrites {
public:
    bool empty() const noexcept { return edits_.empty(); }

    // Starts the pieces that replace the written range [start, end), which lies
    // inside the written bytes (an empty one inserts, before the last byte).
    void begin(std::size_t start, std::size_t end) { edits_.push_back({start, end, pieces_.size(), 0}); }
    void add_bytes(const std::uint8_t* bytes, std::size_t length) {
        pieces_.push_back({literals_.size(), literals_.size() + length, true});
        literals_.insert(literals_.end(), bytes, bytes + length);
        ++edits_.back().piece_count;
    }
    void add_range(std::size_t start, std::size_t end) {
        pieces_.push_back({start, end, false});
        ++edits_.back().piece_count;
    }

    // Sorts the edits for assembly; call once, after the last edit.
    void seal() {
        std::sort(edits_.begin(), edits_.end(),
                  [](const Edit& a, const Edit& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
    }

    // Visits the final encoding of the `size` written bytes in order, as
    // segments: visit(bytes, length).
    template <typename Visit>
    void walk(const std::uint8_t* written, std::size_t size, Visit&& visit) const {
        struct Cursor {
            std::size_t position;
            std::size_t end;
            std::size_t next_edit;
            std::size_t piece;
            std::size_t pieces_end;
        };
        CollectionsPlover::SmallStack<Cursor, 16> cursors;
        cursors.push({0, size, first_edit_from(0, 0), 0, 0});
        while (!cursors.empty()) {
            Cursor& cursor = cursors.top();
            if (cursor.piece < cursor.pieces_end) {
                const Piece piece = pieces_[cursor.piece++];
                if (piece.is_new) {
                    visit(literals_.data() + piece.start, piece.end - piece.start);
                } else {
                    cursors.push({piece.start, piece.end, first_edit_from(0, piece.start), 0, 0});
                }
                continue;
            }
            if (cursor.next_edit < edits_.size() && edits_[cursor.next_edit].start < cursor.end) {
                const Edit& edit = edits_[cursor.next_edit];
                visit(written + cursor.position, edit.start - cursor.position);
                cursor.position = edit.end;
                // Edits inside this one apply through its pieces, or not at all.
                cursor.next_edit = first_edit_from(cursor.next_edit + 1, edit.end);
                cursor.piece = edit.first_piece;
                cursor.pieces_end = edit.first_piece + edit.piece_count;
                continue;
            }
            visit(written + cursor.position, cursor.end - cursor.position);
            cursors.pop();
        }
    }

private:
    struct Edit {
        std::size_t start;
        std::size_t end;
        std::size_t first_piece;
        std::size_t piece_count;
    };
    struct Piece {
        std::size_t start;
        std::size_t end;
        bool is_new;  // a range of literals_, not of the written bytes
    };

    // The first edit at or after index `from` that starts at or after `position`.
    std::size_t first_edit_from(std::size_t from, std::size_t position) const {
        return static_cast<std::size_t>(
            std::lower_bound(edits_.begin() + static_cast<std::ptrdiff_t>(from), edits_.end(), position,
                             [](const Edit& edit, std::size_t at) { return edit.start < at; }) -
            edits_.begin());
    }

    std::vector<Edit> edits_;
    std::vector<Piece> pieces_;
    std::vector<std::uint8_t> literals_;
};

}  // namespace Vardel
