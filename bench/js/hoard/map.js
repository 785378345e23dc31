let s = "z".repeat(1048576); let a = [1, 2, 3, 4, 5, 6, 7, 8]; let keep = []; while (true) { keep = keep.push(a.map((x) => s + x)); }
