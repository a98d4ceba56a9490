# Tests of the window's translation functions (gui/i18n.ps1) under PowerShell 7, with plain objects
# and functions standing in for the window's controls and routines; then a check of the real
# catalogue (gui/messages.json).
#
#   pwsh -NoProfile -File tests/gui/i18n_test.ps1 [-CatalogPath path/to/messages.json]
#
# Prints one line per failed case and exits with status 1 when any case failed.
param(
    [string]$CatalogPath = [System.IO.Path]::Combine($PSScriptRoot, '..', '..', 'gui', 'messages.json')
)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$i18nPath = [System.IO.Path]::Combine($PSScriptRoot, '..', '..', 'gui', 'i18n.ps1')
$fixturePath = [System.IO.Path]::Combine($PSScriptRoot, 'fixture-catalog.json')
$script:failures = 0
$script:cases = 0

function Format-Value($Value) {
    if ($null -eq $Value) { return 'null' }
    return (ConvertTo-Json -InputObject $Value -Compress -Depth 4)
}

# Compares exactly (ordinal: culture-aware comparison would ignore characters such as U+FEFF).
function Test-Case([string]$Name, $Actual, $Expected) {
    $script:cases++
    $a = Format-Value $Actual
    $e = Format-Value $Expected
    if (-not [string]::Equals($a, $e, [System.StringComparison]::Ordinal)) {
        $script:failures++
        Write-Output "FAIL $Name`: expected $e, got $a"
    }
}

function Write-Failure([string]$Name, [string]$Message) {
    $script:cases++
    $script:failures++
    Write-Output "FAIL $Name`: $Message"
}

# The launcher's prefix of the generated script: the catalogue as a literal here-string, parsed
# into $script:catalog before the translation functions load. Dot-source the result.
function New-CatalogPrefix([string]$Path) {
    $text = (New-Object System.Text.UTF8Encoding($false)).GetString([System.IO.File]::ReadAllBytes($Path))
    return [scriptblock]::Create("`$script:catalog=ConvertFrom-Json @'`n" + $text + "`n'@`n")
}

function Get-Hex([string]$Path) {
    return (([System.IO.File]::ReadAllBytes($Path) | ForEach-Object { $_.ToString('x2') }) -join ' ')
}

function Get-Hex-Text([string]$Text) {
    return (((New-Object System.Text.UTF8Encoding($false)).GetBytes($Text) | ForEach-Object { $_.ToString('x2') }) -join ' ')
}

function Set-UICulture([string]$Name) {
    [System.Globalization.CultureInfo]::CurrentUICulture = [System.Globalization.CultureInfo]::GetCultureInfo($Name)
}

# The rows that the window and the workers rely on: key, Chinese display text ($null where it is
# not fixed), English text.
$fixedRows = @(
    @('语言', '语言', 'Language'),
    @('自动', '自动', 'Automatic'),
    @('账号', '账号', 'Username'),
    @('密码', '密码', 'Password'),
    @('登录', '登录', 'Sign in'),
    @('退出登录', '退出登录', 'Sign out'),
    @('连接', '连接', 'Connect'),
    @('断开', '断开', 'Disconnect'),
    @('刷新', '刷新', 'Refresh'),
    @('服务器地址', '服务器地址', 'Server address'),
    @('选择出口 IP', '选择出口 IP', 'Select an exit IP'),
    @('选择出口并连接', '选择出口并连接', 'Select an exit and connect'),
    @('刷新出口和用量', '刷新出口和用量', 'Refresh exits and usage'),
    @('正在读取服务端用量…', '正在读取服务端用量…', 'Loading account usage…'),
    @('当前使用量', '当前使用量', 'Data used'),
    @('总流量额度', '总流量额度', 'Data allowance'),
    @('剩余使用量', '剩余使用量', 'Data remaining'),
    @('当前并发', '当前并发', 'Active connections'),
    @('并发上限', '并发上限', 'Connection limit'),
    @('服务端统计', '服务端统计', 'Server statistics'),
    @('流量与并发均按账号所有设备合计，约 2 秒刷新', '流量与并发均按账号所有设备合计，约 2 秒刷新', 'Usage and connections include all devices; updated about every 2 seconds.'),
    @('未连接', '未连接', 'Not connected'),
    @('已连接', '已连接', 'Connected'),
    @('已断开', '已断开', 'Disconnected'),
    @('已退出登录', '已退出登录', 'Signed out'),
    @('正在验证登录状态…', '正在验证登录状态…', 'Verifying sign-in…'),
    @('登录状态更新失败', '登录状态更新失败', 'Could not verify sign-in'),
    @('请输入账号和密码。', '请输入账号和密码。', 'Enter your username and password.'),
    @('账号格式无效。', '账号格式无效。', 'Invalid username format.'),
    @('正在检测出口并建立 VPN…', '正在检测出口并建立 VPN…', 'Checking the exit and connecting VPN…'),
    @('无法启动客户端', '无法启动客户端', 'Could not start the client'),
    @('正在安全断开…', '正在安全断开…', 'Disconnecting safely…'),
    @('请选择出口 IP，然后点击连接', '请选择出口 IP，然后点击连接', 'Select an exit IP, then connect'),
    @('暂无可用出口', '暂无可用出口', 'No exits available'),
    @('无法保存登录信息，下次打开需重新登录：', '无法保存登录信息，下次打开需重新登录：', 'Could not save sign-in; sign in again next time: '),
    @('读取用量失败：', '读取用量失败：', 'Could not load usage: '),
    @('用量更新失败，正在等待重试', '用量更新失败，正在等待重试', 'Usage update failed; waiting to retry'),
    @('连接失败，请查看日志', '连接失败，请查看日志', 'Connection failed; see the log'),
    @('保存的登录信息已失效，请重新登录', '保存的登录信息已失效，请重新登录', 'Saved sign-in is invalid; sign in again'),
    @('虚拟网卡已连接', '虚拟网卡已连接', 'Virtual adapter connected'),
    @('连接 VPN', '连接', 'Connect'),
    @('断开连接', '断开', 'Disconnect'),
    @('私密网络 · 登录账号', 'Blue Heron · 登录', 'Blue Heron · Sign in'),
    @('注册账号', '注册账号', 'Create account'),
    @('USDT 充值', 'USDT 充值', 'USDT top up'),
    @('复制地址', '复制地址', 'Copy address'),
    @('地址已复制', '地址已复制', 'Address copied'),
    @('请手动复制充值地址', '请手动复制充值地址', 'Please copy the deposit address manually'),
    @('正在加载充值信息', '正在加载充值信息', 'Loading payment details'),
    @('请求超时，请重试', '请求超时，请重试', 'Request timed out. Please retry.'),
    @('关闭', '关闭', 'Close'),
    @('创建锁价订单', '创建锁价订单', 'Create price-locked order'),
    @('订单地址仅用于本单，请勿重复付款或在到期后转账。', '订单地址仅用于本单，请勿重复付款或在到期后转账。', 'This address is for this order only. Do not pay again or transfer after expiry.'),
    @('锁价截止', '锁价截止', 'Price lock expires'),
    @('已过期', '已过期', 'Expired'),
    @('等待链上确认', '等待链上确认', 'Awaiting chain confirmation'),
    @('客户端更新', '客户端更新', 'Client update'),
    @('账户余额', '账户余额', 'Account balance'),
    @('创建充值订单', '创建充值订单', 'Create top-up order'),
    @('购买套餐', '购买套餐', 'Buy plan'),
    @('套餐购买记录', '套餐购买记录', 'Plan purchases'),
    @('扣款金额', '扣款金额', 'Amount charged'),
    @('套餐购买成功', '套餐购买成功', 'Plan purchased successfully'),
    @('充值到账后存入余额，购买套餐从余额扣款，余额不能提现。', '充值到账后存入余额，购买套餐从余额扣款，余额不能提现。', 'Payments add to your balance. Plans are purchased from your balance. Withdrawals are not available.'),
    @('选择充值金额并创建订单，金额锁定 30 分钟。', '选择充值金额并创建订单，金额锁定 30 分钟。', 'Choose a top-up amount and create an order. The amount is locked for 30 minutes.'),
    @('请按订单金额一次转入 TRC20 USDT，链上确认后自动计入余额。', '请按订单金额一次转入 TRC20 USDT，链上确认后自动计入余额。', 'Send the exact order amount in one TRC20 USDT transfer. Confirmed payments are added to your balance.'),
    @('已到账', '已到账', 'Credited'),
    @('余额与套餐', '余额与套餐', 'Balance and plans'),
    @('请确认购买套餐', '请确认购买套餐', 'Confirm plan purchase'),
    @('仅用于购买套餐，不支持提现。', '仅用于购买套餐，不支持提现。', 'For plan purchases only. Withdrawals are not available.'),
    @('会话已过期或账号设置已更新，请重新登录', $null, 'Session expired or account settings changed; sign in again'),
    @('无法验证账号状态，连接已停止，请重新登录', $null, 'Could not verify account; connection stopped. Sign in again.'),
    @('IPv4 HTTPS 检测失败：', $null, 'IPv4 HTTPS check failed: '),
    @('UDP DNS 检测失败：', $null, 'UDP DNS check failed: '),
    @('未收到有效 DNS 答案', $null, 'No valid DNS response received'),
    @('上传', $null, 'Upload'),
    @('下载', $null, 'Download'),
    @('失败连接', $null, 'Failed connections'),
    @('本地/保留目标已过滤', $null, 'Local/reserved targets filtered'),
    @('失败分类', $null, 'Failures by type'),
    @('并发已满', $null, 'Connection limit reached'),
    @('最近失败', $null, 'Last failure'),
    @('出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。按 Ctrl+C 断开。', $null, 'Exit IPv4 HTTPS / UDP DNS checks passed; adapter connected. Press Ctrl+C to disconnect.'),
    @('登录成功，账号密钥已自动加载。', $null, 'Signed in; account keys loaded.'),
    @('账号到期时间：', $null, 'Account expires: '),
    @('出口 ID', $null, 'Exit ID'),
    @('IP 地址', $null, 'IP address'),
    @('检测延迟', $null, 'Latency'),
    @('已用', $null, 'Used'),
    @('流量额度用完，请充值增加额度', $null, 'Data allowance used up. Please top up to add more data.'),
    @('套餐已到期，请充值余额后购买套餐续费', $null, 'Your plan has expired. Top up your balance and buy a plan to renew.'),
    @('账号已停用，请联系客服', $null, 'Your account has been disabled. Please contact support.'),
    @('尚未购买套餐，请充值余额后购买套餐', $null, 'No plan purchased yet. Top up your balance and purchase a plan.'),
    @('尚未购买套餐', $null, 'No plan purchased'),
    @('流量额度已用完，请联系管理员增加额度', '流量额度用完，请充值增加额度', 'Data allowance used up. Please top up to add more data.'),
    @('账号已到期，请联系管理员续期', '套餐已到期，请充值余额后购买套餐续费', 'Your plan has expired. Top up your balance and buy a plan to renew.'),
    @('账号已停用，请联系管理员', '账号已停用，请联系客服', 'Your account has been disabled. Please contact support.'),
    @('账号或会话已到期，请重新登录或联系管理员续期', '账号或会话已到期，请重新登录；套餐到期请购买套餐续费', 'Your account or session has expired. Sign in again; purchase a plan if your plan has expired.')
)

# The other keys: texts of the service's pages and messages that may reach the window.
$otherKeys = @(
    '私密网络',
    '网络状态',
    '进入控制台',
    '世界很大。',
    '无需设限。',
    '为每一次探索，建立一条私密通道。',
    '选择你的出口，让连接回归简单。',
    '可用出口',
    '服务状态',
    '最近验证',
    '测试连接',
    '正在检测…',
    '私密，从连接开始',
    '客户端通过加密隧道传输数据，每个账号配备独立密钥。',
    '让出口由你选择',
    '在客户端选择可用 IP，轻松切换你的网络出口。',
    '始终关注可用性',
    '每五分钟验证代理连接，让可用列表保持更新。',
    '更少阻隔，更多可能。',
    '返回首页',
    '欢迎回来',
    '你的连接，',
    '从这里开始。',
    '登录查看可用出口与账号状态。',
    '全设备连接请使用 T31 客户端。',
    '输入你的账号',
    '输入密码',
    '你好，',
    '账号 ID',
    '状态',
    '连接方式',
    'PC / Android 客户端',
    '在客户端登录同一账号，选择下面的出口进行连接。这里的延迟是服务器检测值。',
    '每一次连接，都值得被认真对待。',
    '管理控制台',
    '用户控制台',
    '受限访问',
    '网络管理',
    '一处管理，',
    '连接全局。',
    '用户与代理池的运行状态，一目了然。',
    '管理员登录',
    '管理员账号',
    '出口总数',
    '添加用户',
    '3–48 位字母、数字或 _.-',
    '初始密码',
    '至少 12 位',
    '到期时间',
    '到期时间（本地时区，默认一个月）',
    'VIP 等级',
    '流量总额度（GB，上传＋下载）',
    '1 GB = 10 亿字节。流量或时间先到即停服。修改已用量可补录或清零，不会自动按月重置。',
    '创建用户',
    '用户列表',
    '账号包含',
    '角色',
    '全部',
    '用户',
    '管理员',
    '启用',
    '停用',
    '已到期',
    '流量用尽',
    '启用且可用',
    '启用状态',
    '排序字段',
    '排序方向',
    '升序',
    '降序',
    '创建时间',
    '已用 GB从',
    '已用 GB至',
    '额度 GB从',
    '额度 GB至',
    '到期时间从',
    '到期时间至',
    '创建时间从',
    '创建时间至',
    '查询',
    '清除条件',
    '时间按浏览器本地时区显示；流量为账号累计上传＋下载，后台修改已用量需谨慎。',
    '操作',
    '上一页',
    '下一页',
    '仅授权管理员可访问',
    '请求失败',
    '首次检测中',
    '正在验证出口',
    '服务在线',
    '暂时没有验证通过的出口，请稍后刷新。',
    '可用',
    '检测延迟 {0} ms · 端口 {1}',
    '流量数值无效',
    'VIP{0} · {1} 条',
    '第 {0} 页 · 本页 {1} 个账号',
    '没有符合条件的账号',
    '保存修改',
    '请选择到期时间',
    '没有需要保存的修改',
    '账号已更新，现有连接已停止，用户重新登录后生效。',
    '长期有效',
    '需要管理员权限',
    '暂时无法连接',
    '网站连接正常 · 往返 {0} ms。VPN 出口测试请在客户端连接后进行。',
    '连接失败，请检查网络后重试。',
    '用户已创建，独立密钥已加密保存。',
    '账号或密码错误',
    '请先登录',
    '请求过于频繁',
    '尝试过于频繁，请稍后重试',
    '请求无效',
    '读取失败',
    '请先选择出口 IP',
    '请刷新登录状态后重试',
    '登录成功',
    '用量更新失败，请刷新重试：',
    '正在连接…',
    '需要允许 VPN 连接',
    '操作失败，请重试',
    '需要持续阻止断线直连时，请在系统 VPN 设置开启“始终开启 VPN”和“阻止未使用 VPN 的连接”。',
    'VPN 连接',
    'T31 加密连接',
    'VPN 正在运行 · 点击打开控制台',
    '请先登录并选择出口',
    '正在检测所选出口…',
    'VPN 权限未授予',
    'VPN 已启动，等待流量',
    '连接失败：',
    '正在断开…',
    '保护检测失败：',
    '发布签名缺失',
    '应用签名校验失败',
    '检测到调试连接',
    '检测到进程跟踪',
    '检测到运行时注入',
    '检测到运行时 Hook 框架',
    'VIP 等级或流量额度无效',
    '用户名需 3–48 位字母数字/_.-，密码需 12–72 字节',
    '到期时间必须晚于当前时间',
    '无法创建用户（用户名可能已存在）',
    '账号密钥不匹配',
    '请指定要更新的账号字段',
    '到期时间无效',
    '用户不存在或为管理员',
    '请求来源无效',
    '用户无效',
    '客户端仅支持普通用户账号',
    '并发隧道配额已满',
    '服务总上限',
    'PRIVATE NETWORK',
    'PRIVATE CONNECTION',
    'YOUR WORLD, CONNECTED',
    'CONNECTED POSSIBILITIES',
    '✦ ENCRYPTED BY DESIGN',
    'SERVICE STATUS',
    'AVAILABLE EXITS',
    'LAST VERIFIED',
    'WELCOME BACK',
    'ACCOUNT ACCESS',
    'YOUR NETWORK',
    'ADMIN CONSOLE',
    'NETWORK OPERATIONS',
    'ADMINISTRATOR ACCESS',
    'OVERVIEW',
    'AVAILABLE',
    'TOTAL EXITS',
    'NEW ACCOUNT',
    '个可用出口',
    '开始连接',
    '查看网络状态 ↓',
    '测试连接 ↗',
    '返回首页 ↗',
    '登录控制台 ↗',
    '进入管理后台 ↗',
    '刷新列表 ↻',
    '刷新 ↻',
    '创建用户 +',
    '已启用',
    '已用流量',
    '流量额度',
    '账号 / ID',
    '请输入账号和密码',
    '登录账号',
    '请选择出口 IP',
    'PRIVATE NETWORK · 私密连接',
    '流量 = 上传 + 下载；流量与并发均按账号所有设备合计，约 2 秒刷新。',
    '；无法保存登录信息，下次需重新登录',
    'T31 私密网络',
    'T31 · PRIVATE NETWORK',
    'T31 · ADMIN CONSOLE',
    '用户控制台 · T31',
    '管理控制台 · T31',
    'T31 · 自由连接每一刻',
    '登录 T31',
    'VIP / 并发',
    '已用 GB',
    '额度 GB',
    'VIP0 · 64 条',
    'VIP1 · 128 条',
    'VIP2 · 256 条',
    'VIP3 · 512 条',
    'VIP4 · 1024 条',
    'VIP5 · 2048 条',
    'VIP6 · 5120 条',
    '用户中心',
    '套餐',
    '月',
    '简单连接，自在畅游。',
    '让每一次连接',
    '都简单一点。',
    '一个账号，连接 Windows 与 Android。',
    '开启连接',
    '还没有账号？立即注册',
    '注册并获取充值地址',
    '已有账号，返回登录',
    '连接世界，从这里开始。',
    '查看账号状态，管理套餐与充值。',
    '流量与有效期',
    '流量或时间先到即停服。',
    '专属充值地址',
    '仅支持 TRON（TRC20）网络 USDT，请核对网络后转账。',
    '获取充值地址',
    '选择下方套餐，按套餐金额转账。',
    '转账后保留交易哈希，管理员核实到账后开通权限。',
    '确认后请重新登录，查看最新流量与有效期。',
    '选择套餐',
    '账号概览',
    '充值记录',
    '交易哈希',
    '金额 USDT',
    '时间',
    '在客户端选择出口并连接。',
    '运营全貌，一目了然。',
    '用户、套餐、充值与对账，在这里统一管理。',
    'USDT 地址池',
    '每日对账',
    '管理概览',
    '用户管理',
    '套餐管理',
    '名称',
    '流量 GB',
    '价格 USDT',
    '添加套餐',
    '地址',
    '网络',
    '用户 ID',
    '导入时间',
    '分配时间',
    '使用时间',
    '确认充值',
    '请核实链上收款、金额和交易哈希后再确认。',
    '全部用户的充值明细。',
    '收款地址',
    '确认数',
    '确认时间',
    '按 UTC 确认日期汇总已确认充值。',
    '日期',
    '笔数',
    '地址池',
    '批量导入地址',
    '每行一个地址，也可用逗号分隔',
    '导入地址',
    '充值核实',
    '确认到账并开通 VPN',
    '确认并开通',
    '暂无可用套餐',
    '立即开始',
    '已选择套餐',
    '暂无记录',
    '已确认',
    '待确认',
    '已拒绝',
    '未使用',
    '已分配',
    '已使用',
    '暂无分配地址',
    '待充值',
    '删除',
    '注册成功，请登录。',
    '套餐已创建',
    '导入完成',
    '新增',
    '重复',
    '无效',
    '充值已确认',
    '请核对地址和网络后转账',
    '让连接更自由，',
    '让生活更简单。',
    '苍鹭，为你的每一次在线体验。',
    '清晰的套餐、便捷的 USDT 充值，让连接触手可及。',
    '✓ Windows 与 Android',
    '✓ 加密连接',
    '✓ USDT 便捷充值',
    '✓ 流量实时可查',
    '立即开始 →',
    '查看套餐与价格 ↗',
    '一个账号，开启你的自在网络生活。',
    '连接，就这么简单',
    '轻松上手，安心连接',
    '把复杂留给我们，把简单留给你。',
    '一处管理，随时掌握',
    '账号状态、已用流量与到期时间，在用户中心清晰呈现。',
    '充入 USDT，即可出发',
    '注册后获取专属 TRC20 充值地址，到账核实后开通对应套餐。',
    '你的设备，同一个账号',
    'Windows 与 Android 使用同一账号，随时查看用量、选择出口。',
    '选择适合你的连接方式',
    '套餐、流量、价格一目了然。使用 USDT 支付。',
    '正在加载套餐…',
    '在你的设备上开始连接',
    '下载最新版客户端，登录即可查看账号与充值信息。',
    '常见问题',
    '如何开始使用苍鹭？',
    '注册账号，获取充值地址，选择套餐并充值。管理员确认到账后，在客户端登录并选择出口连接。',
    'USDT 充值支持哪个网络？',
    '当前支持 TRON（TRC20）网络的 USDT。请使用用户中心或客户端显示的专属地址，并保存交易哈希。',
    '充值后何时开通？',
    '管理员核实链上到账后开通对应套餐。确认后重新登录，便可查看最新流量与有效期。',
    '如何查看充值记录？',
    '登录用户中心，点击左侧“充值记录”；客户端充值窗口也可查看最近记录。',
    '正在连接服务…',
    '仅按 TRON 主网 USDT 实际到账核实；金额须等于所选套餐价格，交易哈希为 64 位十六进制。系统不会自动查询区块链。',
    '续费保留未到期的剩余流量，并在当前有效期上延长一个月；已到期账号从确认日起计算。VIP 等级按新套餐生效。',
    '到账金额必须与套餐价格一致，请核对后处理',
    '账号已停用，请先由管理员启用',
    '登录服务繁忙，请稍后重试',
    '充值参数无效',
    '续费后流量超出有效范围',
    '续费后到期时间超出有效范围',
    '地址归属已变更',
    '充值订单',
    '选择套餐并创建订单，价格锁定 30 分钟。',
    '请按订单金额一次转入 TRC20 USDT，链上确认后自动开通。',
    '已自动开通',
    '自动查链',
    '尚未创建订单',
    '价格已锁定，套餐后续改价不影响本单。',
    '到期后请创建新订单；超时或金额不符的付款会记录为异常，请联系客服。',
    '自动查链暂不可用，请稍后重试。',
    '查链正常',
    '订单号',
    '完整或部分地址',
    '分配时间从',
    '分配时间至',
    '使用时间从',
    '使用时间至',
    '时间按浏览器本地时区填写；地址查询区分大小写。已分配地址已绑定用户，不属于未使用地址。',
    '第 {0} 页 · 本页 {1} 个地址',
    '删除用户',
    '确定删除用户 {0}（ID {1}）？删除后将退出所有设备并从列表移除，历史订单、充值和地址记录保留，原用户名不能重新注册。',
    '用户已删除，历史充值记录已保留。',
    '开始时间不能晚于结束时间',
    '地址查询过长',
    '地址状态无效',
    'ID 必须大于零',
    '不能删除当前账号',
    '不能删除管理员账号',
    '账号已停用，充值后自动启用',
    '充值金额',
    '充值金额已锁定，请按订单金额转账。',
    '确认从余额扣除 {0} USDT 购买 {1}？',
    '余额不足，请先充值',
    '账号待开通，请充值余额后购买套餐',
    '套餐价格已变更，请刷新后重新确认',
    '充值金额无效',
    '购买请求无效',
    '购买请求编号已用于其他订单',
    '余额充值',
    '付款不在订单有效期内，未自动入账',
    '到账金额与订单不一致，未自动入账',
    '账号或会话已到期，请重新登录；套餐到期请购买套餐续费',
    '购买套餐叠加剩余流量（已过期也保留）；未到期从原有效期延长一个月，已过期从购买成功日起计算。'
)

$scratch = [System.IO.Path]::Combine([System.IO.Path]::GetTempPath(), 't31-i18n-' + [guid]::NewGuid().ToString('N'))
[void][System.IO.Directory]::CreateDirectory($scratch)
$savedCulture = [System.Globalization.CultureInfo]::CurrentCulture
$savedUICulture = [System.Globalization.CultureInfo]::CurrentUICulture
try {

# --- The source text: what Windows PowerShell 5.1 can read and run --------------------------------
# It is embedded in a generated script that Windows PowerShell 5.1 runs, which this machine cannot:
# so at least keep out the syntax that only PowerShell 7 knows.
$bytes = [System.IO.File]::ReadAllBytes($i18nPath)
$sourceText = (New-Object System.Text.UTF8Encoding($false, $true)).GetString($bytes)
# The generated script holds the text unchanged after its own byte-order mark: a mark here would
# be a character that PowerShell reads as a command name, so the text has none.
Test-Case 'source: no byte-order mark' ($bytes.Length -ge 3 -and $bytes[0] -eq 239 -and $bytes[1] -eq 187 -and $bytes[2] -eq 191) $false
Test-Case 'source: CR LF line ends only' ([regex]::Matches($sourceText, "(?<!`r)`n|`r(?!`n)").Count) 0
$tokens = $null
$parseErrors = $null
[void][System.Management.Automation.Language.Parser]::ParseFile($i18nPath, [ref]$tokens, [ref]$parseErrors)
Test-Case 'source: parses' (@($parseErrors | ForEach-Object { $_.Message })) @()
$newerSyntax = @('QuestionQuestion', 'QuestionQuestionEquals', 'QuestionDot', 'QuestionLBracket', 'QuestionMark', 'AndAnd', 'OrOr')
$found = @($tokens | Where-Object {
        ($newerSyntax -contains $_.Kind.ToString()) -or
        ($_.Kind.ToString() -eq 'Parameter' -and @('-AsHashtable', '-Parallel') -contains $_.Text)
    } | ForEach-Object { "$($_.Text) (line $($_.Extent.StartLineNumber))" })
Test-Case 'source: no syntax that Windows PowerShell 5.1 lacks' $found @()

# --- Loading with the fixture catalogue, as the generated script does ----------------------------
. (New-CatalogPrefix $fixturePath)
. $i18nPath

Test-Case 'after load: language' $script:language 'en'
Test-Case 'after load: preference' $script:languagePreference 'auto'

# --- Resolve-Language ---------------------------------------------------------------------------
# Under a Turkish culture, culture-aware lower-casing turns "I" into a dotless i.
[System.Globalization.CultureInfo]::CurrentCulture = [System.Globalization.CultureInfo]::GetCultureInfo('tr-TR')
foreach ($case in @(
        @('zh-TW', 'zh'), @('de-AT', 'de'), @('pt-BR', 'en'), @('', 'en'), @('ZH_hans', 'zh'),
        @('ar-SA', 'ar'), @('xx', 'en'), @('HI-IN', 'hi'), @('es_419', 'es'), @('fr', 'fr'),
        @('-de', 'en'), @('en-US', 'en'), @('ja-JP-u-ca-japanese', 'ja')
    )) {
    Test-Case "Resolve-Language '$($case[0])'" (Resolve-Language $case[0]) $case[1]
}
[System.Globalization.CultureInfo]::CurrentCulture = $savedCulture

# --- T ------------------------------------------------------------------------------------------
foreach ($case in @(
        @('zh', '语言', '语言'), @('en', '语言', 'Language'), @('ja', '语言', '言語'),
        @('de', '语言', 'Sprache'), @('fr', '语言', 'Langue'), @('ru', '语言', 'Язык'),
        @('hi', '语言', 'भाषा'), @('es', '语言', 'Idioma'), @('ar', '语言', 'اللغة'),
        # The Chinese display text differs from the key.
        @('zh', '私密网络 · 登录账号', 'Blue Heron · 登录'),
        @('zh', 'PRIVATE NETWORK', '私密网络'),
        @('en', '账号到期时间：', 'Account expires: '),
        # Not keys: returned unchanged.
        @('ar', '没有这一行', '没有这一行'),
        @('en', 'private network', 'private network'),
        @('en', '账号 ', '账号 '),
        @('en', '', '')
    )) {
    $script:language = $case[0]
    Test-Case "T '$($case[1])' in $($case[0])" (T $case[1]) $case[2]
}

# --- Translate-Message ----------------------------------------------------------------------------
$traffic = '上传 1.50 MB  下载 20.25 MB  失败连接 3  本地/保留目标已过滤 12'
foreach ($case in @(
        # A whole key goes by its row, trailing blank included.
        @('en', '账号到期时间：', 'Account expires: '),
        @('ja', '账号到期时间：', 'アカウントの有効期限：'),
        @('en', 'PRIVATE NETWORK', 'Private network'),
        @('zh', '账号已停用，请联系管理员', '账号已停用，请联系客服'),
        # Longer keys before the keys inside them.
        @('en', '账号到期时间： 2026-12-15 18:00:00', 'Account expires:  2026-12-15 18:00:00'),
        @('en', '账号到期时间：到期时间', 'Account expires: Expiry'),
        # A whole key with white space around it: the row, the white space kept.
        @('en', "  登录 `t", "  Sign in `t"),
        # Chinese that no key covers: the line comes back whole, never as a mix of two languages;
        # in Chinese the keys inside are still brought up to date.
        @('en', '前往 私密网络 · 登录账号 页面', '前往 私密网络 · 登录账号 页面'),
        @('en', '账号 alice 的到期时间', '账号 alice 的到期时间'),
        @('ja', '账号 alice 的到期时间', '账号 alice 的到期时间'),
        @('ar', 'T31: 用户名或密码错误', 'T31: 用户名或密码错误'),
        @('zh', '前往 私密网络 · 登录账号 页面', '前往 Blue Heron · 登录 页面'),
        # A worker's traffic line: the words translated, numbers and blanks kept.
        @('en', $traffic, 'Upload 1.50 MB  Download 20.25 MB  Failed connections 3  Local/reserved targets filtered 12'),
        @('ar', $traffic, 'الرفع 1.50 MB  التنزيل 20.25 MB  اتصالات فاشلة 3  أهداف محلية/محجوزة مُصفّاة 12'),
        # Several lines (a worker's standard error): each line on its own, line ends kept.
        @('en', "登录`r`nT31: 账号已停用，请联系管理员`n", "Sign in`r`nT31: Your account has been disabled. Please contact support.`n"),
        @('en', "上传 1 MB`n未知的错误 登录`n登录", "Upload 1 MB`n未知的错误 登录`nSign in"),
        @('de', $traffic, 'Hochgeladen 1.50 MB  Heruntergeladen 20.25 MB  Fehlgeschlagene Verbindungen 3  Lokale/reservierte Ziele gefiltert 12'),
        # An older wording inside an error text shows the newer one.
        @('zh', 'T31: 账号已停用，请联系管理员', 'T31: 账号已停用，请联系客服'),
        @('en', 'T31: 账号已停用，请联系管理员', 'T31: Your account has been disabled. Please contact support.'),
        # A text put in by a longer key is searched by the shorter keys after it.
        @('zh', '错误：旧版的连接按钮提示', '错误：连接'),
        # Keys without a CJK ideograph count only as whole texts.
        @('en', 'PRIVATE NETWORK 登录', 'PRIVATE NETWORK Sign in'),
        # Exact, literal matching: "+" is no pattern, case matters.
        @('en', '创建用户 + 3', 'Create user + 3'),
        @('en', '点击 创建用户 + 按钮', '点击 创建用户 + 按钮'),
        @('en', 'vip 等级 3', 'vip 等级 3'),
        # Texts without keys.
        @('en', 'dial tcp 203.0.113.7:443: i/o timeout', 'dial tcp 203.0.113.7:443: i/o timeout'),
        @('ar', '未知的错误', '未知的错误'),
        @('en', '', '')
    )) {
    $script:language = $case[0]
    Test-Case "Translate-Message '$($case[1])' in $($case[0])" (Translate-Message $case[1]) $case[2]
}

# --- Initialize-Language ----------------------------------------------------------------------------
# file: the content of language.txt ($null: no file; a folder of that name when 'FOLDER').
# culture: the -CultureName argument; $null: none given, the thread's UI culture (uiCulture) decides.
$bom = [string][char]0xFEFF
$n = 0
foreach ($case in @(
        @{ name = 'no file, zh-TW'; file = $null; culture = 'zh-TW'; pref = 'auto'; lang = 'zh' },
        @{ name = 'no file, de-AT'; file = $null; culture = 'de-AT'; pref = 'auto'; lang = 'de' },
        @{ name = 'no file, pt-BR'; file = $null; culture = 'pt-BR'; pref = 'auto'; lang = 'en' },
        @{ name = 'no file, empty culture name'; file = $null; culture = ''; pref = 'auto'; lang = 'en' },
        @{ name = 'no file, UI culture zh-TW'; file = $null; culture = $null; uiCulture = 'zh-TW'; pref = 'auto'; lang = 'zh' },
        @{ name = 'auto, UI culture de-AT'; file = 'auto'; culture = $null; uiCulture = 'de-AT'; pref = 'auto'; lang = 'de' },
        @{ name = 'auto, UI culture pt-BR'; file = 'auto'; culture = $null; uiCulture = 'pt-BR'; pref = 'auto'; lang = 'en' },
        @{ name = 'ja whatever the culture'; file = 'ja'; culture = 'de-AT'; pref = 'ja'; lang = 'ja' },
        @{ name = 'white space around the code'; file = " `t ar`r`n"; culture = 'de-AT'; pref = 'ar'; lang = 'ar' },
        @{ name = 'byte-order mark before the code'; file = $bom + 'ja'; culture = 'de-AT'; pref = 'ja'; lang = 'ja' },
        @{ name = 'unknown text'; file = 'klingon'; culture = 'de-AT'; pref = 'auto'; lang = 'de' },
        @{ name = 'code in capitals'; file = 'JA'; culture = 'de-AT'; pref = 'auto'; lang = 'de' },
        @{ name = 'empty file'; file = ''; culture = 'zh-TW'; pref = 'auto'; lang = 'zh' },
        @{ name = 'a folder named language.txt'; file = 'FOLDER'; culture = 'zh-TW'; pref = 'auto'; lang = 'zh' }
    )) {
    $n++
    $folder = [System.IO.Path]::Combine($scratch, "init$n")
    [void][System.IO.Directory]::CreateDirectory($folder)
    $file = [System.IO.Path]::Combine($folder, 'language.txt')
    if ($case.file -ceq 'FOLDER') {
        [void][System.IO.Directory]::CreateDirectory($file)
    } elseif ($null -ne $case.file) {
        [System.IO.File]::WriteAllText($file, $case.file, (New-Object System.Text.UTF8Encoding($false)))
    }
    $script:language = 'unset'
    $script:languagePreference = 'unset'
    if ($null -eq $case.culture) {
        Set-UICulture $case.uiCulture
        Initialize-Language -StateFolder $folder
    } else {
        Set-UICulture 'fr-FR'
        Initialize-Language -StateFolder $folder -CultureName $case.culture
    }
    Test-Case "Initialize-Language, $($case.name)" @($script:languagePreference, $script:language, $script:languagePath) @($case.pref, $case.lang, $file)
}
Set-UICulture 'de-AT'
Initialize-Language -CultureName 'de-AT'
Test-Case 'Initialize-Language, default state folder' $script:languagePath ([System.IO.Path]::Combine([System.Environment]::GetFolderPath('LocalApplicationData'), 'T31', 'language.txt'))

# --- The window around the chooser and Apply-Language ---------------------------------------------
# Stand-ins for the window's controls and routines. Like a Windows Forms drop-down list, the
# chooser runs its selection handler whenever its selected index changes, also when code sets it.
function New-Control([string]$Tag) { return [pscustomobject]@{ Text = ''; Tag = $Tag } }
$script:form = [pscustomobject]@{ Text = ''; RightToLeft = 'Inherit'; RightToLeftLayout = $false }
$script:languageLabel = New-Control '语言'
$script:statusLabel = New-Control $null
$script:logBox = New-Control $null
$script:languageBox = [pscustomobject]@{ Items = (New-Object System.Collections.ArrayList); Index = -1 }
$script:languageBox | Add-Member -MemberType ScriptProperty -Name SelectedIndex -Value { $this.Index } -SecondValue {
    param($value)
    if ($this.Index -ne $value) {
        $this.Index = $value
        Select-Language
    }
}
$script:localizedControls = New-Object System.Collections.Generic.List[object]
$script:localizedControls.Add((New-Control '登录'))
$script:localizedControls.Add((New-Control '连接 VPN'))
$script:signedInPage = $false
$script:account = $null
$script:statusSource = '未连接'
$script:calls = New-Object System.Collections.Generic.List[string]
function Set-T31PagesMirrored { param([bool]$Mirrored) $script:calls.Add("Set-T31PagesMirrored $Mirrored") }
function Show-Page { param([bool]$SignedIn) $script:calls.Add("Show-Page $SignedIn") }
function Render-Account { param($Status) $script:calls.Add("Render-Account VIP$($Status.vip_level)") }

# Filling the chooser selects the preference without taking it for a choice of the user.
$chooserFolder = [System.IO.Path]::Combine($scratch, 'chooser')
[void][System.IO.Directory]::CreateDirectory($chooserFolder)
[System.IO.File]::WriteAllText([System.IO.Path]::Combine($chooserFolder, 'language.txt'), 'auto')
$names = @('中文', 'English', '日本語', 'Deutsch', 'Français', 'Русский', 'हिन्दी', 'Español', 'العربية')
foreach ($case in @(
        @{ pref = 'auto'; lang = 'de'; index = 0; first = 'Automatisch' },
        @{ pref = 'ja'; lang = 'ja'; index = 3; first = '自動' },
        @{ pref = 'ar'; lang = 'ar'; index = 9; first = 'تلقائي' },
        @{ pref = 'zh'; lang = 'zh'; index = 1; first = '自动' }
    )) {
    Initialize-Language -StateFolder $chooserFolder -CultureName 'de-AT'
    $script:languagePreference = $case.pref
    $script:language = $case.lang
    $script:calls.Clear()
    Fill-LanguageChooser
    Test-Case "Fill-LanguageChooser for $($case.pref)" @(
        @($script:languageBox.Items), $script:languageBox.SelectedIndex, $script:languagePreference,
        (Get-Hex $script:languagePath), @($script:calls)
    ) @(
        (@($case.first) + $names), $case.index, $case.pref, (Get-Hex-Text 'auto'), @()
    )
}

# The user's choice: applied, saved as the bare code (no byte-order mark, no line end, nothing left
# of a longer earlier content), the window re-labelled. The UI culture decides for "automatic".
Initialize-Language -StateFolder $chooserFolder -CultureName 'de-AT'
Set-UICulture 'de-AT'
Fill-LanguageChooser
foreach ($case in @(
        @{ index = 3; pref = 'ja'; lang = 'ja'; label = '言語'; first = '自動'; rtl = 'No' },
        @{ index = 0; pref = 'auto'; lang = 'de'; label = 'Sprache'; first = 'Automatisch'; rtl = 'No' },
        @{ index = 9; pref = 'ar'; lang = 'ar'; label = 'اللغة'; first = 'تلقائي'; rtl = 'Yes' },
        @{ index = 2; pref = 'en'; lang = 'en'; label = 'Language'; first = 'Automatic'; rtl = 'No' }
    )) {
    $script:languageBox.SelectedIndex = $case.index
    Test-Case "choice of item $($case.index)" @(
        $script:languagePreference, $script:language, (Get-Hex $script:languagePath),
        $script:languageLabel.Text, $script:form.RightToLeft, $script:languageBox.Items[0]
    ) @(
        $case.pref, $case.lang, (Get-Hex-Text $case.pref), $case.label, $case.rtl, $case.first
    )
}
# Items emptied by code leave no selection: nothing is chosen.
$script:languageBox.SelectedIndex = -1
Test-Case 'no selection leaves the choice' @($script:languagePreference, (Get-Hex $script:languagePath)) @('en', (Get-Hex-Text 'en'))

# A preference that cannot be saved: the reason in the log box, translated into the new language;
# the choice holds all the same.
$script:languagePath = [System.IO.Path]::Combine($scratch, 'missing', '账号', 'language.txt')
$script:logBox.Text = 'earlier lines'
$script:languageBox.SelectedIndex = 4
$log = [string]$script:logBox.Text
Test-Case 'choice that cannot be saved' @(
    $script:languagePreference, $script:language, $script:languageLabel.Text,
    $log.Contains([System.IO.Path]::Combine('missing', 'Benutzername', 'language.txt')), $log.Contains('账号'),
    $log.StartsWith('Exception calling'), [System.IO.File]::Exists($script:languagePath)
) @('de', 'de', 'Sprache', $true, $false, $false, $false)

# --- Apply-Language ---------------------------------------------------------------------------------
foreach ($case in @(
        @{ lang = 'ar'; page = $true; account = [pscustomobject]@{ vip_level = 3 }; status = 'T31: 账号已停用，请联系管理员'
            rtl = 'Yes'; layout = $true; label = 'اللغة'; first = 'تلقائي'; controls = @('تسجيل الدخول', 'اتصال')
            calls = @('Set-T31PagesMirrored True', 'Show-Page True', 'Render-Account VIP3'); shown = 'T31: تم تعطيل حسابك. يرجى التواصل مع الدعم.' },
        @{ lang = 'de'; page = $false; account = $null; status = $traffic
            rtl = 'No'; layout = $false; label = 'Sprache'; first = 'Automatisch'; controls = @('Anmelden', 'Verbinden')
            calls = @('Set-T31PagesMirrored False', 'Show-Page False'); shown = 'Hochgeladen 1.50 MB  Heruntergeladen 20.25 MB  Fehlgeschlagene Verbindungen 3  Lokale/reservierte Ziele gefiltert 12' },
        @{ lang = 'zh'; page = $true; account = $null; status = '账号已停用，请联系管理员'
            rtl = 'No'; layout = $false; label = '语言'; first = '自动'; controls = @('登录', '连接')
            calls = @('Set-T31PagesMirrored False', 'Show-Page True'); shown = '账号已停用，请联系客服' }
    )) {
    $script:language = $case.lang
    $script:signedInPage = $case.page
    $script:account = $case.account
    $script:statusSource = $case.status
    $script:form.Text = ''
    $script:calls.Clear()
    $script:languagePreference = 'fr'
    $script:languagePath = [System.IO.Path]::Combine($scratch, 'apply-language.txt')
    Apply-Language
    Test-Case "Apply-Language in $($case.lang)" @(
        $script:form.Text, $script:form.RightToLeft, $script:form.RightToLeftLayout, $script:languageLabel.Text,
        $script:languageBox.Items[0], @($script:localizedControls | ForEach-Object { $_.Text }), @($script:calls),
        $script:statusLabel.Text, $script:statusSource, [System.IO.File]::Exists($script:languagePath)
    ) @(
        '苍鹭 · Blue Heron', $case.rtl, $case.layout, $case.label,
        $case.first, $case.controls, $case.calls,
        $case.shown, $case.status, $false
    )
}

# --- The real catalogue ------------------------------------------------------------------------------
if (-not [System.IO.File]::Exists($CatalogPath)) {
    Write-Failure 'catalogue' "$CatalogPath is missing: the catalogue checks cannot run (it is gui/messages.json of the source tree)"
} else {
    # The file as the launcher embeds it: one line of JSON and CR LF, no byte-order mark (it would
    # stand inside the here-string), strict UTF-8; no line may begin with the here-string's end.
    $bytes = [System.IO.File]::ReadAllBytes($CatalogPath)
    $text = $null
    try {
        $text = (New-Object System.Text.UTF8Encoding($false, $true)).GetString($bytes)
    } catch {
        Write-Failure 'catalogue: UTF-8' $_.Exception.Message
    }
    if ($null -ne $text) {
        Test-Case 'catalogue: no byte-order mark' ($text.Length -gt 0 -and $text[0] -eq [char]0xFEFF) $false
        Test-Case 'catalogue: one line ending in CR LF' @(
            $text.EndsWith("`r`n", [System.StringComparison]::Ordinal), $text.IndexOf([char]13), $text.IndexOf([char]10)
        ) @($true, ($text.Length - 2), ($text.Length - 1))
        Test-Case "catalogue: no line begins with '@" @($text -split "`n" | Where-Object { $_.StartsWith("'@") }).Count 0
    }

    $loaded = $false
    try {
        . (New-CatalogPrefix $CatalogPath)
        . $i18nPath
        $loaded = $true
    } catch {
        Write-Failure 'catalogue: parses through the launcher prefix' $_.Exception.Message
    }
    if ($loaded) {
        Test-Case 'catalogue: languages' @($script:catalog.languages) @('zh', 'en', 'ja', 'de', 'fr', 'ru', 'hi', 'es', 'ar')
        Test-Case 'catalogue: names' @($script:catalog.names) @('中文', 'English', '日本語', 'Deutsch', 'Français', 'Русский', 'हिन्दी', 'Español', 'العربية')

        $rows = @($script:catalog.messages.PSObject.Properties)
        $badRows = @($rows | Where-Object {
                $texts = @($_.Value)
                $texts.Count -ne 9 -or @($texts | Where-Object { -not ($_ -is [string]) -or $_.Length -eq 0 }).Count -gt 0
            } | ForEach-Object { $_.Name })
        $ideographic = @($rows | Where-Object { [regex]::IsMatch($_.Name, '[\u3400-\u9FFF]') })
        $lengths = @($script:translationKeys | ForEach-Object { $_.Length })
        $sorted = @($lengths | Sort-Object -Descending)
        Test-Case 'catalogue: rows' $rows.Count 533
        Test-Case 'catalogue: rows without nine non-empty texts' $badRows @()
        Test-Case 'catalogue: keys with a CJK ideograph' $ideographic.Count 512
        Test-Case 'catalogue: translationKeys, longest first' @($script:translationKeys.Count, (($lengths -join ',') -ceq ($sorted -join ','))) @(512, $true)

        foreach ($row in $fixedRows) {
            $key = $row[0]
            if (-not $script:translationTable.ContainsKey($key)) {
                Write-Failure "catalogue row '$key'" 'missing'
                continue
            }
            $script:language = 'zh'
            $zh = T $key
            $zhInLine = Translate-Message "T31: $key"
            $script:language = 'en'
            $en = T $key
            $enInLine = Translate-Message "T31: $key"
            if ($null -ne $row[1]) {
                Test-Case "catalogue row '$key' in zh" @($zh, $zhInLine) @($row[1], "T31: $($row[1])")
            }
            # Inside a worker's line the row's text must come out whole: no other key may break it.
            Test-Case "catalogue row '$key' in en" @($en, $enInLine) @($row[2], "T31: $($row[2])")
        }
        foreach ($key in $otherKeys) {
            if (-not $script:translationTable.ContainsKey($key)) { Write-Failure "catalogue key '$key'" 'missing' }
        }


        # Every Chinese text that the client's workers and the local service can print, and every
        # text that the window shows through T or as its status, must come out in every language:
        # a line of its own with a row, or a composed text whose Chinese the keys cover whole
        # (otherwise Translate-Message hands it back untranslated). The texts are collected from
        # the sources: each C++ string literal with an ideograph, cut at \n and \t (the workers
        # print them as separate lines and columns), printf conversions standing for a figure; the
        # table of stop texts (src/vpn/stop_texts.inc) counts too, without the window's fragments
        # (a literal that is part of another on its line is no text of its own).
        $root = [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($PSScriptRoot, '..', '..'))
        # Sources whose texts never reach the window, and why.
        $notShown = @{
            'app/options.cpp'                       = 'flag descriptions: only -help prints them, on a console'
            'src/platform/linux/'                   = 'Linux only; the window runs on Windows'
            'src/platform/windows/gui_launcher.cpp' = "the launcher's own message boxes, shown before the window opens or after it closed"
        }
        # Texts that are data, shown as the service sends them (plan names of the local service's seed).
        $dataTexts = @('月度套餐', '季度套餐')
        $ideograph = [regex]'[\u3400-\u9FFF]'
        $literal = [regex]'"((?:[^"\\\r\n]|\\.)*)"'
        $conversion = [regex]'%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:ll|l|z)?[dufsx]'
        $shown = New-Object 'System.Collections.Generic.Dictionary[string,string]'
        $sourceFiles = 0
        foreach ($folder in @('app', 'src', 'service')) {
            foreach ($file in [System.IO.Directory]::EnumerateFiles([System.IO.Path]::Combine($root, $folder), '*.*', 'AllDirectories')) {
                if ($file -notmatch '\.(cpp|hpp|h|inc)$') { continue }
                $relative = $file.Substring($root.Length + 1).Replace('\', '/')
                if (@($notShown.Keys | Where-Object { $relative.StartsWith($_) }).Count -gt 0) { continue }
                $sourceFiles++
                $number = 0
                foreach ($line in [System.IO.File]::ReadAllLines($file)) {
                    $number++
                    if ($line.TrimStart().StartsWith('//')) { continue }
                    $literals = @($literal.Matches($line) | ForEach-Object { $_.Groups[1].Value })
                    foreach ($value in $literals) {
                        if (-not $ideograph.IsMatch($value)) { continue }
                        if (@($literals | Where-Object { $_.Length -gt $value.Length -and $_.Contains($value) }).Count -gt 0) { continue }
                        # Escapes read as the compiler reads them (case matters: \T is no tab).
                        $value = [regex]::Replace($value, '\\(.)', {
                                param($m)
                                switch -CaseSensitive ($m.Groups[1].Value) { 'n' { "`n" } 't' { "`t" } default { $m.Groups[1].Value } }
                            })
                        foreach ($piece in ($value -split "[`n`t]")) {
                            $piece = $conversion.Replace($piece, '7')
                            if ($ideograph.IsMatch($piece) -and -not ($dataTexts -ccontains $piece) -and -not $shown.ContainsKey($piece)) {
                                $shown[$piece] = "${relative}:$number"
                            }
                        }
                    }
                }
            }
        }
        # The window script's parts (gui/window/, composed by the build into the one script).
        $windowKeys = New-Object 'System.Collections.Generic.Dictionary[string,string]'
        $windowParts = @([System.IO.Directory]::GetFiles([System.IO.Path]::Combine($root, 'gui', 'window')) |
                Where-Object { $_ -match '\.ps1(\.in)?$' } | Sort-Object)
        foreach ($windowPath in $windowParts) {
            $partName = 'gui/window/' + [System.IO.Path]::GetFileName($windowPath)
            $number = 0
            foreach ($line in [System.IO.File]::ReadAllLines($windowPath)) {
                $number++
                if ($line.TrimStart().StartsWith('#')) { continue }
                foreach ($match in [regex]::Matches($line, "(?:\bT |statusSource = |return |return \()'([^']+)'")) {
                    $value = $match.Groups[1].Value
                    if ($ideograph.IsMatch($value) -and -not $windowKeys.ContainsKey($value)) { $windowKeys[$value] = "${partName}:$number" }
                }
            }
        }
        Test-Case 'catalogue: texts found in the sources' @(($sourceFiles -gt 50), ($shown.Count -gt 60), ($windowParts.Count -gt 5), ($windowKeys.Count -gt 40)) @($true, $true, $true, $true)
        foreach ($key in $windowKeys.Keys) {
            if (-not $script:translationTable.ContainsKey($key)) { Write-Failure "catalogue row for the window's '$key' ($($windowKeys[$key]))" 'missing' }
        }
        foreach ($piece in $shown.Keys) {
            $untranslated = @()
            foreach ($code in @($script:catalog.languages)) {
                if ($code -ceq 'zh') { continue }
                $script:language = $code
                $out = Translate-Message $piece
                # Japanese keeps ideographs of its own (and may write a row as Chinese does);
                # elsewhere any ideograph left over is Chinese.
                $unchanged = $out -ceq $piece -and -not $script:translationTable.ContainsKey($piece)
                if ($unchanged -or ($code -cne 'ja' -and $ideograph.IsMatch($out))) { $untranslated += $code }
            }
            if ($untranslated.Count -gt 0) {
                Write-Failure "catalogue covers '$piece' ($($shown[$piece]))" "untranslated in $($untranslated -join ', ')"
            }
        }
        # The lines users meet most, whole: the row's own sentence, not pieces of other rows.
        $script:language = 'en'
        foreach ($case in @(
                @("密码: T31: 账号或密码错误`n", "Password: T31: Incorrect username or password`n"),
                @('账号或会话已到期，正在断开连接。', 'Your account or session has expired; disconnecting.'),
                @('上次会话未正常结束：已撤销它留下的网络配置（路由、地址和 DNS 已恢复）', 'The last session did not end cleanly: the network settings it left were undone (routes, addresses and DNS restored)'),
                @('网络配置日志无法解析，未应用，已移至 C:\ProgramData\T31\netconfig.json.bad', 'The network settings journal could not be read; not applied, moved to C:\ProgramData\T31\netconfig.json.bad'),
                @('T31: 连接失败: dial tcp 203.0.113.7:443: i/o timeout', 'T31: Connection failed: dial tcp 203.0.113.7:443: i/o timeout'),
                @('IPv6 检测失败：此出口可能不支持 IPv6，双栈应用可能失败。 no route', 'IPv6 check failed: this exit may not support IPv6; dual-stack apps may fail. no route')
            )) {
            Test-Case "catalogue: '$($case[0].Trim())' in en" (Translate-Message $case[0]) $case[1]
        }
        $script:language = 'en'
        Test-Case 'catalogue: traffic line in en' (Translate-Message '上传 0.25 MB  下载 1024.00 MB  失败连接 0  本地/保留目标已过滤 7') 'Upload 0.25 MB  Download 1024.00 MB  Failed connections 0  Local/reserved targets filtered 7'
        Test-Case 'catalogue: expiry line in en' (Translate-Message '账号到期时间： 2027-01-31 23:59:59') 'Account expires:  2027-01-31 23:59:59'
    }
}

} finally {
    [System.Globalization.CultureInfo]::CurrentCulture = $savedCulture
    [System.Globalization.CultureInfo]::CurrentUICulture = $savedUICulture
    Remove-Item -LiteralPath $scratch -Recurse -Force -ErrorAction SilentlyContinue
}

if ($script:failures -gt 0) {
    Write-Output "$($script:failures) of $($script:cases) cases failed"
    exit 1
}
Write-Output "all $($script:cases) cases passed"
exit 0
