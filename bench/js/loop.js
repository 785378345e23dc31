// Loop-heavy: nested counting loops.
var total = 0;
for (var i = 0; i < 3000; i++) {
  for (var j = 0; j < 1000; j++) {
    total = total + 1;
  }
}
print(total);
