#!/usr/bin/env python3
"""What bigarray views must see, computed with numpy.

For each shape of a table (0 to 4 dimensions, extents 0 and 1 included) and
each layout, an array whose element at storage position p holds p is viewed
through slices, sub-arrays, reshapes and a change of layout. One line per
view:

  LAYOUT SHAPE OP ARGS VIEW_LAYOUT VIEW_DIMS VALUES...

LAYOUT and VIEW_LAYOUT are C (row-major, indices from 0) or F (column-major,
indices from 1); SHAPE, ARGS and VIEW_DIMS are comma-separated, "-" when
empty; ARGS are the arguments of the view operation as the runtime takes
them (indices and offsets from 1 in column-major layout). VALUES are the
view's elements, its indices enumerated with the last one varying fastest.
"""
import numpy as np

SHAPES = [(), (0,), (1,), (5,), (2, 3), (3, 1), (0, 4), (1, 1), (4, 0), (2, 3, 4), (4, 1, 2), (2, 0, 3),
          (2, 3, 1, 2), (1, 2, 3, 4), (3, 2, 0, 1)]


def text(items):
    return ",".join(str(int(i)) for i in items) or "-"


def emit(layout, shape, op, args, view_layout, view):
    view = np.asarray(view)
    values = " ".join(str(int(view[idx])) for idx in np.ndindex(view.shape))
    print(layout, text(shape), op, text(args), view_layout, text(view.shape), values)


def main():
    for shape in SHAPES:
        n = int(np.prod(shape, dtype=np.int64))
        nd = len(shape)
        for layout in "CF":
            base = 0 if layout == "C" else 1
            a = np.arange(n, dtype=np.int64).reshape(shape, order=layout)
            emit(layout, shape, "get", (), layout, a)
            # Slices fix the leading (C) or trailing (F) indices.
            for k in range(nd + 1):
                axes = list(range(k)) if layout == "C" else list(range(nd - k, nd))
                if any(shape[ax] == 0 for ax in axes):
                    continue
                for pick in ("first", "last") if k > 0 else ("first",):
                    idx = tuple(0 if pick == "first" else shape[ax] - 1 for ax in axes)
                    view = a[idx] if layout == "C" else a[(Ellipsis,) + idx]
                    emit(layout, shape, "slice", [i + base for i in idx], layout, view)
            # Sub-arrays restrict the first (C) or last (F) dimension.
            if nd > 0:
                ax = 0 if layout == "C" else nd - 1
                d = shape[ax]
                for ofs, ln in sorted({(0, d), (d // 2, d - d // 2), (d, 0), (0, min(1, d)), (d - min(1, d), min(1, d))}):
                    cut = [slice(None)] * nd
                    cut[ax] = slice(ofs, ofs + ln)
                    emit(layout, shape, "sub", (ofs + base, ln), layout, a[tuple(cut)])
            # Reshapes keep the storage order of the layout.
            for new in sorted({(n,), tuple(reversed(shape)), (1,) + shape, shape + (1,), ()} if n == 1 else
                              {(n,), tuple(reversed(shape)), (1,) + shape, shape + (1,)}):
                emit(layout, shape, "reshape", new, layout, a.reshape(new, order=layout))
            # A change of layout reverses the dimensions over the same storage.
            other = "F" if layout == "C" else "C"
            emit(layout, shape, "layout", (), other, a.T)


if __name__ == "__main__":
    main()
