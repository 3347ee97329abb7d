// Shows that scripts run: replaces the warning with the time the page was opened and its address.
(function () {
  var state = document.getElementById('script-state');
  var opened = new Date();
  state.textContent = '脚本已运行 (script ran) · ' + opened.toLocaleTimeString('zh-CN') + ' · ' + location.host;
  state.className = 'ran';
  document.title = document.title + ' ✓';
})();
