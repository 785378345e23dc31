// String-heavy: building, slicing and searching text.
var count = 0;
for (var i = 0; i < 100000; i++) {
  var s = "item-" + i + "-" + (i * 7);
  var t = s.toUpperCase();
  if (t.indexOf("-7") >= 0) {
    count = count + 1;
  }
  count = count + s.slice(0, 4).length + s.split("-").length;
}
print(count);
