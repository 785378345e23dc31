let s = "z".repeat(1048576); let parts = [s, s, s, s, s, s, s, s]; let keep = []; while (true) { keep = keep.push(parts.join(",")); }
