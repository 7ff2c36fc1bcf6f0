"""An independent reader of the buffer's page files, for tests: index items
of 32 big-endian bytes (data page, offset, length, time, zeros), meta page
(head, tail), front page (front)."""

import os
import struct

ITEMS_PER_INDEX_PAGE = 1 << 17


def _page(root, sub, n):
    with open(os.path.join(root, sub, f"page-{n}.dat"), "rb") as f:
        return f.read()


def counters(root):
    head, tail = struct.unpack(">qq", _page(root, "meta_data", 0)[:16])
    (front,) = struct.unpack(">q", _page(root, "front_index", 0)[:8])
    return front, head, tail


def item(root, index):
    page = _page(root, "index", index // ITEMS_PER_INDEX_PAGE)
    at = (index % ITEMS_PER_INDEX_PAGE) * 32
    data_page, offset, length, _ = struct.unpack(">qiiq", page[at:at + 24])
    return _page(root, "data", data_page)[offset:offset + length]


def waiting(root):
    front, head, _ = counters(root)
    return [item(root, i) for i in range(front, head)]
